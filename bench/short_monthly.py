"""A short monthly series, trained on and forecast beside the methods forecasters trust.

    PYTHONPATH=build/python /usr/bin/python3 -m bench.short_monthly --work scratch/short [--minutes 3]

statsmodels' elec_equip (Debian's python3-statsmodels): the euro area's monthly index of new orders
for electrical equipment, 257 months from January 1995, fewer than the 336 steps the network reads.
Its last 24 months are held out; training reads only the 233 before them:

- morv-train's split (the default: 60/20/20 of the 233 rows, windows of short histories drawn
  because no whole window fits) with --horizon 12;
- morv-train --holdout 12 --horizon 12 --minutes M (each member validated on the last 12 of the 233);
- the built-in ETTh1 network, never trained on short histories.

Then backtest(frame, forecaster, h=12, windows=13, step=1): 13 origins, each forecasting 12 of the
held-out months from the whole history before it (extended to 336 steps for the network), beside
seasonal naive (12), Naive2, ETS (damped additive Holt-Winters with the yearly season) and Theta
fitted to the same history. Prints the M4 measures (sMAPE, MASE at lag 12, OWA against Naive2)
as a Markdown table.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
import warnings

PYTHON = "/usr/bin/python3"
HELD_OUT = 24
H = 12


def series():
    import pandas as pd
    from statsmodels.datasets import elec_equip

    data = elec_equip.load().data
    return pd.DataFrame({"orders": data.iloc[:, 0].to_numpy(float)},
                        index=pd.DatetimeIndex(data.index, freq="MS", name="date"))


def trained(work: str, name: str, args: list[str]) -> tuple[str, float]:
    out = os.path.join(work, f"{name}.bin")
    started = time.monotonic()
    subprocess.run([PYTHON, "-m", "morv_patchtst.train", "--csv", os.path.join(work, "history.csv"),
                    "--out", out, "--work", os.path.join(work, f"{name}.work"), "--horizon", str(H), *args],
                   check=True, stdout=subprocess.DEVNULL)
    return out, time.monotonic() - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", required=True)
    parser.add_argument("--minutes", type=float, default=3.0)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()

    import morv_patchtst as mp

    os.makedirs(args.work, exist_ok=True)
    frame = series()
    frame.iloc[:-HELD_OUT].to_csv(os.path.join(args.work, "history.csv"))
    threads = ["--threads", str(args.threads)]
    split, split_s = trained(args.work, "split", threads)
    holdout, holdout_s = trained(args.work, "holdout", ["--holdout", str(H), "--minutes", str(args.minutes),
                                                        *threads])
    held = mp.Forecaster.from_params(holdout)
    steps = json.loads(held.record)["members"][0]["steps"]
    networks = {f"network, split ({split_s:.0f} s)": mp.Forecaster.from_params(split),
                f"network, --holdout {H} ({held.members} members of {steps} steps, {holdout_s:.0f} s)": held,
                "built-in ETTh1": mp.Forecaster("ETTh1")}
    rows = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the note on extended histories, once per backtest
        for label, forecaster in networks.items():
            scores = mp.score(mp.backtest(frame, forecaster, h=H, windows=HELD_OUT - H + 1, step=1))
            overall = scores.xs("(all)", level="series")
            if not rows:
                for method, name in (("seasonal_naive", "seasonal naive (12)"), ("naive2", "Naive2"),
                                     ("ets", "ETS"), ("theta", "Theta")):
                    rows[name] = overall.loc[method]
            rows = {label: overall.loc["forecast"], **rows}
    order = [*networks, "seasonal naive (12)", "Naive2", "ETS", "Theta"]
    print(f"elec_equip, {len(frame)} months; {HELD_OUT - H + 1} origins forecasting {H} of the last {HELD_OUT}\n")
    print("| method | sMAPE | MASE | OWA |\n|---|---|---|---|")
    for name in order:
        r = rows[name]
        print(f"| {name} | {r['smape']:.2f} | {r['mase_m4']:.3f} | {r['owa']:.3f} |")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
