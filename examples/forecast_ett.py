"""Forecast the 96 hours after an ETT series ends, and plot one column.

From the repository's root, with the Python module built into build/python:

    PYTHONPATH=build/python /usr/bin/python3 examples/forecast_ett.py data/ETTh1.csv --plot scratch/etth1_forecast.png
"""

import argparse
import sys
from pathlib import Path

import matplotlib
matplotlib.use("Agg")  # draw into a file; no display needed
import matplotlib.pyplot as plt
import pandas as pd

import morv_patchtst as mp


def main() -> None:
    parser = argparse.ArgumentParser(description="Forecast the 96 steps after an ETT series ends.")
    parser.add_argument("csv", help="an ETT CSV file: a date column, then HUFL, HULL, MUFL, MULL, LUFL, LULL, OT")
    parser.add_argument("--network", default="ETTh1", help="the built-in network, ETTh1 or ETTh2 (default ETTh1)")
    parser.add_argument("--params", metavar="BLOCK",
                        help="your own network: a parameter block from morv_patchtst.train")
    parser.add_argument("--column", default="OT", help="the column to plot (default OT, the oil temperature)")
    parser.add_argument("--plot", metavar="PNG", help="draw the last 336 rows and the forecast of --column here")
    args = parser.parse_args()

    try:
        # The series, indexed by its timestamps; the network reads its last 336 rows.
        df = pd.read_csv(args.csv, index_col="date", parse_dates=True)
        forecaster = mp.Forecaster.from_params(args.params) if args.params else mp.Forecaster(args.network)
        forecast = mp.forecast_frame(df, forecaster)
    except (OSError, ValueError) as e:
        sys.exit(f"error: {e}")
    if args.plot and args.column not in df.columns:
        sys.exit(f"error: no column {args.column!r} to plot; {args.csv} has {', '.join(df.columns)}")
    print(forecast.head().to_string())

    if args.plot:
        observed = df[args.column].iloc[-336:]
        fig, ax = plt.subplots(figsize=(11, 4))
        ax.plot(observed.index, observed, label="observed")
        ax.plot(forecast.index, forecast[args.column], label=f"forecast ({args.params or args.network})")
        ax.set_title(f"{args.column}: the last {len(observed)} rows of {Path(args.csv).name} and the next 96")
        ax.legend()
        fig.autofmt_xdate()
        Path(args.plot).parent.mkdir(parents=True, exist_ok=True)
        fig.savefig(args.plot, dpi=100, bbox_inches="tight")
        print(f"wrote {args.plot}")


if __name__ == "__main__":
    main()
