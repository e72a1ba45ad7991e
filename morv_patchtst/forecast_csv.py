"""Turn a forecast file into a CSV with the timestamp of every forecast step.

Give the CSV and the same --split, --rows or --last that made the windows file. The
output has the columns window,date and the CSV's variable names, one line per window
and step. Steps inside the series take the CSV's dates; steps past its end continue
after its last date at the series' own step (hourly for ETT). With --lower and --upper
(bounds written by morv_patchtst.intervals apply) each variable's bounds follow as columns
"NAME lower" and "NAME upper".

    /usr/bin/python3 -m morv_patchtst.forecast_csv --forecast future.bin --csv ETTh1.csv \\
        --last 1 --out future.csv
"""

from __future__ import annotations

import argparse
import csv
import io
import sys

import numpy as np

from morv_patchtst.core import atomic_write, checks, cli, floatfile
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import PRED_LEN
from morv_patchtst.series import ett
from morv_patchtst.series.choice import WindowRequest, add_window_choice, window_request


def forecast_dates(series: ett.Series, choice: ett.WindowChoice) -> list[list[str]]:
    """[windows][96] date of every forecast step."""
    rows = choice.forecast_rows()
    n = len(series.dates)
    future: list[str] = []
    beyond = int(rows.max()) - n + 1
    if beyond > 0:
        # read_series has checked every date and found the step (a window needs many rows).
        last = ett.parse_date(series.dates[-1])
        try:
            # isoformat writes years before 1000 with four digits, as the dates are read; strftime does not.
            future = [(last + series.step * (i + 1)).isoformat(" ") for i in range(beyond)]
        except OverflowError:
            raise ToolError(f"{choice.label}: the forecasts run {beyond} steps of {series.step} past the last "
                            f"date {series.dates[-1]}, beyond year 9999") from None
    return [[series.dates[r] if r < n else future[r - n] for r in window] for window in rows.tolist()]


def csv_line(fields: list[str]) -> str:
    """One CSV line as the csv module quotes it, ended by \\n.

    A writer ending lines in \\n quotes a field holding \\n but not one holding \\r (which
    a reader then takes for a line end); one ending them in \\r\\n quotes both.
    """
    out = io.StringIO()
    csv.writer(out, lineterminator="\r\n").writerow(fields)
    return out.getvalue()[:-2] + "\n"


def render(forecast: np.ndarray, dates: list[list[str]], columns: list[str],
           bounds: tuple[np.ndarray, np.ndarray] | None = None) -> str:
    out = io.StringIO()
    extra = [] if bounds is None else [f"{c} {end}" for end in ("lower", "upper") for c in columns]
    out.write(csv_line(["window", "date", *columns, *extra]))
    rows = csv.writer(out, lineterminator="\n")
    values = forecast if bounds is None else np.concatenate([forecast, *bounds], axis=2)
    for w, (window, window_dates) in enumerate(zip(values, dates)):
        # str of a float32 is its shortest round-tripping form.
        rows.writerows([w, date, *map(str, step)] for step, date in zip(window, window_dates))
    return out.getvalue()


def read_bounds(forecast_path: str, forecast: np.ndarray, lower_path: str,
                upper_path: str) -> tuple[np.ndarray, np.ndarray]:
    """Lower and upper bound files of as many windows as the forecasts, with no NaN and no crossing."""
    lower, upper = floatfile.read_forecasts(lower_path), floatfile.read_forecasts(upper_path)
    checks.same_counts([(forecast_path, forecast), (lower_path, lower), (upper_path, upper)])
    crossed = np.argwhere(~(lower <= upper))
    if len(crossed):
        w, t, v = (int(i) for i in crossed[0])
        raise ToolError(f"{lower_path} is not at or below {upper_path} at {len(crossed)} values, the first at "
                        f"window {w}, step {t}, variable {v}")
    return lower, upper


def forecast_csv(forecast_path: str, csv_path: str, request: WindowRequest, out: str,
                 lower_path: str | None = None, upper_path: str | None = None) -> None:
    """Write the forecasts with their dates (and bounds if given) as a CSV to out; say what was written."""
    given_bounds = [p for p in (lower_path, upper_path) if p is not None]
    atomic_write.refuse_inputs([out], [forecast_path, csv_path, *given_bounds])

    forecast = floatfile.read_forecasts(forecast_path)
    bounds = None if not given_bounds else read_bounds(forecast_path, forecast, lower_path, upper_path)
    series = ett.read_series(csv_path)
    choice = request.choose(series)
    checks.matches_choice(forecast_path, len(forecast), "forecasts", choice.label, csv_path, len(choice.starts))
    text = render(forecast, forecast_dates(series, choice), series.columns, bounds)
    data = text.encode()
    atomic_write.write_all([(out, lambda f: f.write(data))])
    print(f"{len(forecast)} forecasts x {PRED_LEN} steps written to {out}", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog=cli.command_name("morv_patchtst.forecast_csv"), description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--forecast", required=True, metavar="PATH", help="forecast file, n x 96 x 7 float32")
    p.add_argument("--csv", required=True, help="the series CSV the windows were cut from")
    add_window_choice(p)
    p.add_argument("--out", required=True, metavar="PATH", help="CSV to write")
    p.add_argument("--lower", metavar="PATH", help="lower bounds of the forecasts (with --upper), n x 96 x 7 float32")
    p.add_argument("--upper", metavar="PATH", help="upper bounds of the forecasts (with --lower)")
    args = p.parse_args(argv)
    if (args.lower is None) != (args.upper is None):
        p.error("--lower and --upper go together")
    forecast_csv(args.forecast, args.csv, window_request(args), args.out, args.lower, args.upper)
    return 0


def command() -> None:
    cli.run(main)


if __name__ == "__main__":
    command()
