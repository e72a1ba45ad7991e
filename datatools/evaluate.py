"""Score a forecast file against a truth file: MSE and MAE, overall and per variable.

Errors are measured on the standardised scale, (value - mean) / std per variable, with
the mean and population standard deviation of the CSV's train rows (0:8640 unless
--scale-from-train-rows says otherwise), as reported in the literature for ETT.

    /usr/bin/python3 -m datatools.evaluate --forecast test-out.bin --truth test-truth.bin \\
        --csv ETTh1.csv
"""

from __future__ import annotations

import argparse
import json
from dataclasses import dataclass

import numpy as np

from datatools import ett
from toolcore import checks, cli, floatfile
from toolcore.arguments import row_range


@dataclass
class Scores:
    windows: int
    mse: float
    mae: float
    per_variable: dict[str, tuple[float, float]]  # name -> (mse, mae), in CSV column order


def score(forecast: np.ndarray, truth: np.ndarray, std: np.ndarray, names: list[str]) -> Scores:
    # The mean cancels in the difference of two standardised values.
    err = (forecast.astype(np.float64) - truth.astype(np.float64)) / std
    mse = (err ** 2).mean(axis=(0, 1))
    mae = np.abs(err).mean(axis=(0, 1))
    return Scores(windows=len(forecast), mse=float(mse.mean()), mae=float(mae.mean()),
                  per_variable={n: (float(a), float(b)) for n, a, b in zip(names, mse, mae)})


def table(s: Scores) -> str:
    width = max(8, *(len(n) for n in s.per_variable))
    lines = [f"{'variable':<{width}}  {'MSE':>10}  {'MAE':>10}"]
    for name, (mse, mae) in s.per_variable.items():
        lines.append(f"{name:<{width}}  {mse:10.6f}  {mae:10.6f}")
    lines.append(f"{'all':<{width}}  {s.mse:10.6f}  {s.mae:10.6f}")
    lines.append(f"({s.windows} windows)")
    return "\n".join(lines)


def evaluate(forecast_path: str, truth_path: str, csv: str, scale_rows: tuple[int, int]) -> Scores:
    """The scores of a forecast file against its truth, on the scale of the CSV's rows scale_rows."""
    forecast = floatfile.read_forecasts(forecast_path)
    truth = floatfile.read_forecasts(truth_path)
    checks.same_counts([(forecast_path, forecast), (truth_path, truth)])
    checks.check_finite(forecast_path, forecast)
    checks.check_finite(truth_path, truth)
    series = ett.read_series(csv)
    _, std = ett.train_scale(series.values, scale_rows)
    checks.check_scale(csv, series.columns, std, scale_rows)
    return score(forecast, truth, std, series.columns)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m datatools.evaluate", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--forecast", required=True, metavar="PATH", help="forecast file, n x 96 x 7 float32")
    p.add_argument("--truth", required=True, metavar="PATH", help="truth file, n x 96 x 7 float32")
    p.add_argument("--csv", required=True, help="series CSV giving the scale and the variable names")
    p.add_argument("--scale-from-train-rows", type=row_range, default=ett.TRAIN_ROWS, metavar="A:B",
                   help="CSV rows whose mean and standard deviation give the scale (default 0:8640)")
    p.add_argument("--json", action="store_true", help="print the scores as JSON instead of a table")
    args = p.parse_args(argv)
    s = evaluate(args.forecast, args.truth, args.csv, args.scale_from_train_rows)
    if args.json:
        print(json.dumps({"windows": s.windows, "mse": s.mse, "mae": s.mae,
                          "per_variable": {n: {"mse": a, "mae": b} for n, (a, b) in s.per_variable.items()}},
                         indent=2))
    else:
        print(table(s))
    return 0


if __name__ == "__main__":
    cli.run(main)
