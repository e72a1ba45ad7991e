"""The network beside the methods a forecaster already trusts, on public series that are not ETT.

    PYTHONPATH=build/python /usr/bin/python3 -m bench.public_series --work scratch/public [--series co2,goog]
        [--threads 2] [--epochs 30]

Two series that Debian ships: statsmodels' weekly CO2 readings at Mauna Loa (one series, 2,284
Saturdays, a few weeks missing) and matplotlib's daily Google share prices (four series: open, high,
low and close over 1,047 trading days, set on the business-day calendar with the holidays missing).
Each is written as a CSV and read by the tools as a user's file would be (`--fill interpolate` fills
the missing weeks and holidays in time). On the test split's windows (the last 20% of the rows),
every method forecasts the same 96 steps and is scored by `evaluate` on the same scale, standardised
by the train rows:

- the network trained from random weights, and fine-tuned from ETTh1's (`--init ETTh1`), both with
  training's default settings, timed on this machine;
- the built-in networks ETTh1 and ETTh2 as they are;
- last value, seasonal naive (the season of the calendar), and statsmodels' damped additive
  Holt-Winters (ETS) and Theta fitted on each window's 336 inputs.

Prints a Markdown table per series; nothing else runs meanwhile, so the training times are the
machine's own.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass

import numpy as np

from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN

PYTHON = "/usr/bin/python3"
FILL = ["--fill", "interpolate"]


@dataclass(frozen=True)
class PublicSeries:
    name: str
    title: str
    season: int

    def write_csv(self, path: str) -> None:
        import pandas as pd

        if self.name == "co2":
            import statsmodels.api as sm

            frame = sm.datasets.co2.load_pandas().data.rename_axis("week")
        else:
            import matplotlib.cbook

            prices = np.load(matplotlib.cbook.get_sample_data("goog.npz", asfileobj=False))["price_data"]
            frame = pd.DataFrame({c: prices[c] for c in ("open", "high", "low", "close")},
                                 index=pd.DatetimeIndex(prices["date"], name="day"))
            frame = frame.asfreq("B")  # holidays become missing business days
        frame.to_csv(path)


SERIES = {s.name: s for s in (
    PublicSeries("co2", "statsmodels' weekly CO2 readings (1 series, 2,284 weeks)", 52),
    PublicSeries("goog", "matplotlib's Google share prices (4 series, business days)", 5),
)}


def run(command: list[str]) -> str:
    done = subprocess.run(command, capture_output=True, text=True, env={**os.environ, "PYTHONPATH": _path()})
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed:\n{done.stderr}")
    return done.stdout + done.stderr


def _path() -> str:
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return os.pathsep.join(p for p in (here, os.environ.get("PYTHONPATH", "")) if p)


@dataclass
class Trained:
    block: str
    seconds: float
    epochs: int  # epochs run
    best_epoch: int  # as training numbers them, from 0
    val_mse: float


def train(csv: str, out: str, threads: int, epochs: int, init: str | None) -> Trained:
    command = [PYTHON, "-m", "morv_patchtst.train", "--csv", csv, *FILL, "--out", out, "--work", out + ".work",
               "--threads", str(threads), "--epochs", str(epochs)] + (["--init", init] if init else [])
    start = time.perf_counter()
    text = run(command)
    seconds = time.perf_counter() - start
    with open(out + ".log", "w") as f:  # the epochs and the baselines' table, for the record
        f.write(text)
    wrote = re.search(r"wrote .*: epoch (\d+), val MSE ([\d.]+)", text)
    ran = re.findall(r"^epoch (\d+)\b", text, re.MULTILINE)
    return Trained(out, seconds, int(ran[-1]) + 1 if ran else int(wrote[1]) + 1, int(wrote[1]), float(wrote[2]))


def classical_forecasts(windows: np.ndarray, season: int) -> dict[str, np.ndarray]:
    """ETS and Theta on each window's series: [n][96][k] each."""
    from morv_patchtst.backtesting import classical

    n, _, k = windows.shape
    fitted = classical(windows.transpose(0, 2, 1).reshape(n * k, SEQ_LEN), PRED_LEN, season)
    return {m: f.reshape(n, k, PRED_LEN).transpose(0, 2, 1).astype(np.float32) for m, f in fitted.items()}


def scores(record: str, forecast: str, truth: str, windows: str, season: int) -> dict:
    return json.loads(run([PYTHON, "-m", "morv_patchtst.evaluate", "--split-record", record, "--forecast", forecast,
                           "--truth", truth, "--windows", windows, "--season", str(season), "--json"]))


def one_series(series: PublicSeries, work: str, threads: int, epochs: int) -> str:
    import morv_patchtst as mp

    os.makedirs(work, exist_ok=True)
    csv = os.path.join(work, f"{series.name}.csv")
    series.write_csv(csv)
    w, t = os.path.join(work, "test.bin"), os.path.join(work, "truth.bin")
    run([PYTHON, "-m", "morv_patchtst.make_windows", "--csv", csv, *FILL, "--split", "test", "--windows", w,
         "--truth", t])
    record = w + ".split.json"
    with open(record) as f:
        k = json.load(f)["variables"]
    windows = np.fromfile(w, dtype="<f4").reshape(-1, SEQ_LEN, k)

    trained = {label: train(csv, os.path.join(work, f"{label}.bin"), threads, epochs, init)
               for label, init in (("from random weights", None), ("fine-tuned from ETTh1", "ETTh1"))}
    networks = {f"network {label}": mp.Forecaster.from_params(run.block, threads=threads)
                for label, run in trained.items()}
    networks.update({f"built-in {name}": mp.Forecaster(name, threads=threads) for name in ("ETTh1", "ETTh2")})

    rows = []
    for label, forecaster in networks.items():
        path = os.path.join(work, re.sub(r"\W+", "-", label) + ".bin")
        forecaster.predict(windows).astype("<f4").tofile(path)
        s = scores(record, path, t, w, series.season)
        run_of = trained.get(label.removeprefix("network "))
        rows.append((label, s["mse"], s["mae"], s["mase"], run_of))
    base = s["baselines"]
    rows.append(("last value", base["last_value"]["mse"], base["last_value"]["mae"], base["last_value"]["mase"], None))
    naive = base["seasonal_naive"]
    rows.append((f"seasonal naive ({series.season})", naive["mse"], naive["mae"], naive["mase"], None))
    for method, forecast in classical_forecasts(windows, series.season).items():
        path = os.path.join(work, f"{method}.bin")
        forecast.astype("<f4").tofile(path)
        s = scores(record, path, t, w, series.season)
        rows.append(({"ets": "ETS (damped Holt-Winters)", "theta": "Theta"}[method], s["mse"], s["mae"], s["mase"],
                     None))

    lines = [f"### {series.title}", "",
             f"{len(windows)} test windows of {k} series; scores standardised by the train rows.", "",
             "| method | test MSE | test MAE | MASE | training |", "|---|---|---|---|---|"]
    for label, mse, mae, mase, run_of in sorted(rows, key=lambda r: r[1]):
        how = "" if run_of is None else (f"{run_of.seconds:.0f} s, {run_of.epochs} epoch{'s' * (run_of.epochs != 1)}, "
                                         f"the best epoch {run_of.best_epoch} (val MSE {run_of.val_mse:.4f})")
        lines.append(f"| {label} | {mse:.4f} | {mae:.4f} | {mase:.3f} | {how} |")
    return "\n".join(lines)


def main() -> int:
    p = argparse.ArgumentParser(prog="python3 -m bench.public_series", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--work", required=True, help="folder for the CSVs, windows, blocks and forecasts")
    p.add_argument("--series", default="co2,goog", help="which series, of " + ", ".join(SERIES))
    p.add_argument("--threads", type=int, default=2, help="training's and the engine's threads")
    p.add_argument("--epochs", type=int, default=30, help="training's --epochs (its default: 30)")
    args = p.parse_args()
    for name in args.series.split(","):
        print(one_series(SERIES[name], os.path.join(args.work, name), args.threads, args.epochs), flush=True)
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
