"""A network trained by morv-train on an M4 competition set, scored on values it never saw beside the
methods forecasters trust, by the competition's own measures.

    /usr/bin/python3 -m bench.m4 csv --m4 ../shared/data/m4-hourly/Hourly-train.csv --freq h --hold 48 \\
        --out scratch/m4h/train.csv --truth scratch/m4h/truth.csv
    /usr/bin/python3 -m morv_patchtst.train --csv scratch/m4h/train.csv --long unique_id,ds,y \\
        --horizon 48 --holdout 48 --minutes 30 --threads 2 --out scratch/m4h/net.bin
    PYTHONPATH=build/python /usr/bin/python3 -m bench.m4 score --csv scratch/m4h/train.csv \\
        --truth scratch/m4h/truth.csv --net scratch/m4h/net.bin --season 24

The Weekly set alike, with `--freq w --hold 13`, `--horizon 13 --holdout 13` and `--season 1` (the
competition scores weeks at lag 1, and its Naive2 for them is the naive forecast); its short series
are extended to the network's window as every route extends them.

`csv` writes an M4 file (a quoted id, then the values, rows padded with empty cells) as a long CSV
`unique_id,ds,y`, each series on a calendar of its own made up from 2000-01-01 (the competition
gives no dates), less its last --hold values, which go to --truth. `score` forecasts the held-out
values with the network (`forecast_frame`) and with seasonal naive, Naive2, ETS (damped additive
trend, statsmodels' Holt-Winters, seasonal where the season fits twice) and Theta fitted to each
whole history, and prints sMAPE, MASE and OWA as the competition computes them (means over the
series; MASE scaled by the whole history at the season, --season 1 for weekly data as M4 scores it).
"""

from __future__ import annotations

import argparse
import csv
import sys
import time
import warnings

import numpy as np

from morv_patchtst.training import holdout_scores

FREQS = {"h": "h", "w": "W-SUN", "d": "D", "m": "MS", "q": "QS", "y": "YS"}


def read_m4(path: str) -> list[tuple[str, np.ndarray]]:
    with open(path, newline="") as f:
        rows = csv.reader(f)
        next(rows)
        return [(row[0], np.array([float(v) for v in row[1:] if v != ""])) for row in rows]


def write_csv(args: argparse.Namespace) -> None:
    import pandas as pd

    series = read_m4(args.m4)
    with open(args.out, "w", newline="") as out, open(args.truth, "w", newline="") as truth:
        for f, header in ((out, True), (truth, True)):
            f.write("unique_id,ds,y\n")
        for name, values in series:
            dates = pd.date_range("2000-01-01", periods=len(values), freq=FREQS[args.freq])
            stamps = dates.strftime("%Y-%m-%dT%H:%M" if args.freq == "h" else "%Y-%m-%d")
            cut = len(values) - args.hold
            for target, lo, hi in ((out, 0, cut), (truth, cut, len(values))):
                target.writelines(f"{name},{stamps[i]},{values[i]:.10g}\n" for i in range(lo, hi))
    print(f"{len(series)} series: {args.out} (less their last {args.hold} values), {args.truth}", file=sys.stderr)


def read_long(path: str) -> dict[str, np.ndarray]:
    import pandas as pd

    frame = pd.read_csv(path)
    return {name: group["y"].to_numpy(np.float64) for name, group in frame.groupby("unique_id", sort=False)}


def classical(history: np.ndarray, h: int, season: int) -> dict[str, np.ndarray]:
    from statsmodels.tsa.forecasting.theta import ThetaModel
    from statsmodels.tsa.holtwinters import ExponentialSmoothing

    seasonal = season > 1 and len(history) >= 2 * season
    out = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            fit = ExponentialSmoothing(history, trend="add", damped_trend=True, seasonal="add" if seasonal else None,
                                       seasonal_periods=season if seasonal else None).fit()
            out["ETS"] = fit.forecast(h)
        except Exception:  # a fit that fails scores as the naive forecast
            out["ETS"] = np.repeat(history[-1], h)
        try:
            out["Theta"] = ThetaModel(history, period=season if season > 1 else 1,
                                      deseasonalize=season > 1 and len(history) >= 2 * season).fit().forecast(h)
        except Exception:
            out["Theta"] = np.repeat(history[-1], h)
    return out


def score(args: argparse.Namespace) -> None:
    import pandas as pd

    from morv_patchtst.frame import forecast_frame

    histories = read_long(args.csv)
    truths = read_long(args.truth)
    names = [n for n in histories if args.shorter_than is None or len(histories[n]) < args.shorter_than]
    h = len(truths[names[0]])
    truth = np.stack([truths[n] for n in names])
    methods: dict[str, np.ndarray] = {}
    if args.net or args.builtin:
        import morv_patchtst

        frame = pd.read_csv(args.csv, parse_dates=["ds"])
        networks = [("network", lambda: morv_patchtst.Forecaster.from_params(args.net, threads=args.threads))] \
            if args.net else []
        networks += [(f"built-in {name}", lambda name=name: morv_patchtst.Forecaster(name, threads=args.threads))
                     for name in args.builtin]
        for label, made in networks:
            t0 = time.time()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # the note naming the series extended to the window
                fc = forecast_frame(frame, made(), h=h)
            by_id = {name: g["forecast"].to_numpy(np.float64) for name, g in fc.groupby("unique_id", sort=False)}
            # Every series is forecast; the table may keep the short ones only.
            methods[label] = np.stack([by_id[n] for n in names])
            print(f"{label}: {time.time() - t0:.1f} s", file=sys.stderr)
    season = args.season
    hist = [histories[n] for n in names]
    if not args.no_classical:
        t0 = time.time()
        fits = [classical(x, h, season) for x in hist]
        for key in ("ETS", "Theta"):
            methods[key] = np.stack([f[key] for f in fits])
        print(f"ETS and Theta: {time.time() - t0:.1f} s", file=sys.stderr)
    # Training's own scoring of a holdout, which adds seasonal naive and Naive2.
    scorer = holdout_scores.Scorer(holdout_scores.Origins(hist, truth, [season] * len(hist)))
    print(f"{len(names)} series, {h} steps each", file=sys.stderr)
    print("| method | sMAPE | MASE | OWA |\n|---|---:|---:|---:|")
    for r in scorer.table(methods):
        method = "naive" if r.method == "seasonal naive" and season == 1 else r.method  # at season 1 it is
        print(f"| {method} | {r.smape:.3f} | {r.mase:.3f} | {r.owa:.3f} |")


def main(argv: list[str] | None = None) -> None:
    p = argparse.ArgumentParser(prog="bench.m4", description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    c = sub.add_parser("csv")
    c.add_argument("--m4", required=True)
    c.add_argument("--freq", choices=tuple(FREQS), required=True)
    c.add_argument("--hold", type=int, required=True)
    c.add_argument("--out", required=True)
    c.add_argument("--truth", required=True)
    s = sub.add_parser("score")
    s.add_argument("--csv", required=True)
    s.add_argument("--truth", required=True)
    s.add_argument("--net")
    s.add_argument("--builtin", action="append", default=[], metavar="ETTh1|ETTh2",
                   help="also forecast with a built-in network (repeatable)")
    s.add_argument("--season", type=int, required=True)
    s.add_argument("--threads", type=int, default=2)
    s.add_argument("--no-classical", action="store_true")
    s.add_argument("--shorter-than", type=int, metavar="N", help="score only the series of fewer than N values")
    args = p.parse_args(argv)
    write_csv(args) if args.command == "csv" else score(args)


if __name__ == "__main__":
    main()
