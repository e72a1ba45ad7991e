"""Turn a forecast file into a CSV with the timestamp of every forecast step.

Give the CSV (with the same --long, --freq and --fill) and the same --split, --rows or
--last that made the windows file; the forecast file holds n x H x K values, K the CSV's
series and H the steps morv-forecast's record beside it says (else --horizon, 96 by
default). Steps inside the series take the CSV's dates as written there; steps past its end
continue the series' own calendar (hourly for ETT, business days, month ends...) in the
shape of its last date. --layout wide (the default for a wide CSV) writes the columns
window,date and the series' names, one line per window and step; --layout long (the default
for a long CSV) writes window,ID,DATE,VALUE under the CSV's --long names (unique_id,ds,y
for a wide CSV), one line per window, series and step, each series under its own next
timestamps (--last N of a long CSV continues each series from its own end). With --lower
and --upper (bounds written by morv_patchtst.intervals apply) the bounds follow as columns
"NAME lower" and "NAME upper" (long layout: "VALUE lower" and "VALUE upper"). Where the record
beside the forecasts names a network file whose own record says it was trained on another calendar
than the CSV's (month ends for quarters, say), a warning line says so.

    /usr/bin/python3 -m morv_patchtst.forecast_csv --forecast future.bin --csv ETTh1.csv \\
        --last 1 --out future.csv
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import sys
from pathlib import Path

import numpy as np

from morv_patchtst.core import atomic_write, checks, cli, floatfile, forecast_record, network_file
from morv_patchtst.core.arguments import add_horizon_option
from morv_patchtst.core.errors import ToolError
from morv_patchtst.series import ett, files, network_calendar
from morv_patchtst.series.choice import (SeriesChoice, WindowRequest, add_window_choice, extension_note, last_of_each,
                                         series_choice)


# Column names of the long layout for a wide CSV, as statsmodels' and Nixtla's long frames name them.
LONG_NAMES = ("unique_id", "ds", "y")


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
    """The wide layout: window, date and a column per series (then their bounds)."""
    out = io.StringIO()
    extra = [] if bounds is None else [f"{c} {end}" for end in ("lower", "upper") for c in columns]
    out.write(csv_line(["window", "date", *columns, *extra]))
    rows = csv.writer(out, lineterminator="\n")
    values = forecast if bounds is None else np.concatenate([forecast, *bounds], axis=2)
    for w, (window, window_dates) in enumerate(zip(values, dates)):
        # str of a float32 is its shortest round-tripping form.
        rows.writerows([w, date, *map(str, step)] for step, date in zip(window, window_dates))
    return out.getvalue()


def render_long(forecast: np.ndarray, dates: list[list[list[str]]], columns: list[str], names: tuple[str, str, str],
                bounds: tuple[np.ndarray, np.ndarray] | None = None) -> str:
    """The long layout: window, id, date and value (then "VALUE lower" and "VALUE upper"), one line per
    window, series and step; dates[k] are series k's [windows][H] dates."""
    out = io.StringIO()
    id_name, date_name, value_name = names
    extra = [] if bounds is None else [f"{value_name} lower", f"{value_name} upper"]
    out.write(csv_line(["window", id_name, date_name, value_name, *extra]))
    rows = csv.writer(out, lineterminator="\n")
    parts = [forecast] if bounds is None else [forecast, *bounds]
    for w in range(len(forecast)):
        for k, name in enumerate(columns):
            texts = [list(map(str, part[w, :, k])) for part in parts]
            rows.writerows([w, name, date, *(t[i] for t in texts)] for i, date in enumerate(dates[k][w]))
    return out.getvalue()


def read_bounds(forecast_path: str, forecast: np.ndarray, lower_path: str,
                upper_path: str) -> tuple[np.ndarray, np.ndarray]:
    """Lower and upper bound files of as many windows as the forecasts, with no NaN and no crossing."""
    _, h, k = forecast.shape
    lower, upper = floatfile.read_forecasts(lower_path, k, h), floatfile.read_forecasts(upper_path, k, h)
    checks.same_counts([(forecast_path, forecast), (lower_path, lower), (upper_path, upper)])
    crossed = np.argwhere(~(lower <= upper))
    if len(crossed):
        w, t, v = (int(i) for i in crossed[0])
        raise ToolError(f"{lower_path} is not at or below {upper_path} at {len(crossed)} values, the first at "
                        f"window {w}, step {t}, variable {v}")
    return lower, upper


def _dates_of_each(chosen: list[tuple[files.Series, ett.WindowChoice]], steps: int
                   ) -> tuple[list[str], list[list[list[str]]], int, str]:
    """--last N of a long CSV: each series' forecast dates continue from its own end."""
    dates = [ett.forecast_dates(s, choice, steps) for s, choice in chosen]
    choice = chosen[0][1]
    return [s.columns[0] for s, _ in chosen], dates, len(choice.starts), choice.label


def _one_date_column(columns: list[str], dates: list[list[list[str]]]) -> list[list[str]]:
    """The dates the series share, for the wide layout; refused where their forecasts fall apart."""
    for k in range(1, len(columns)):
        if dates[k] != dates[0]:
            w, t = next((w, t) for w in range(len(dates[0])) for t in range(len(dates[0][w]))
                        if dates[k][w][t] != dates[0][w][t])
            raise ToolError(f"--layout wide: series {columns[k]!r} forecasts {dates[k][w][t]} where series "
                            f"{columns[0]!r} forecasts {dates[0][w][t]} (window {w}, step {t}); their own next "
                            "timestamps need --layout long")
    return dates[0]


def calendar_note(forecast_path: str, chosen: list[tuple[files.Series, ett.WindowChoice]]) -> str | None:
    """What to say where the network file that made the forecasts (morv-forecast's record beside them
    names it) records another calendar than the CSV's series follow; None where either is unknown: no
    record, a built-in network, a file no longer there (a relative path is read from here)."""
    from morv_patchtst.training.init import BUILT_IN

    found = forecast_record.written(forecast_path)
    if found is None:
        return None
    try:
        network = json.loads(Path(found.record).read_bytes()).get("network")
        if not isinstance(network, str) or network.lower() in BUILT_IN:
            return None
        trained = network_calendar.trained_calendar(network_file.read(network))
    except (OSError, ValueError):
        return None
    return network_calendar.note(trained, [pair for s, _ in chosen for pair in network_calendar.file_calendars(s)])


def forecast_csv(forecast_path: str, csv_path: str, request: WindowRequest, out: str,
                 lower_path: str | None = None, upper_path: str | None = None,
                 fmt: files.SeriesFormat = files.SeriesFormat(), layout: str | None = None,
                 given: SeriesChoice | None = None, horizon: int | None = None) -> None:
    """Write the forecasts with their dates (and bounds if given) as a CSV to out; say what was written.

    layout: "wide" or "long"; None for the CSV's own. given: the choice of the command line, whose
    split record (if any) the CSV read is checked against. horizon: the forecasts' steps (--horizon;
    None: as floatfile.forecast_steps finds them).
    """
    given_bounds = [p for p in (lower_path, upper_path) if p is not None]
    record = [given.record_path] if given is not None and given.record_path is not None else []
    atomic_write.refuse_inputs([out], [forecast_path, csv_path, *given_bounds, *record])
    steps = floatfile.forecast_steps(forecast_path, horizon)

    if request.last is not None and fmt.long is not None:
        chosen = last_of_each(csv_path, fmt, request.last)
        if given is not None:
            given.check_series([s for s, _ in chosen])
        columns, dates, count, label = _dates_of_each(chosen, steps)
    else:
        series = files.read_series(csv_path, fmt)
        if given is not None:
            given.check_series(series)
        choice = request.choose(series)
        chosen = [(series, choice)]
        columns, count, label = series.columns, len(choice.starts), choice.label
        dates = [ett.forecast_dates(series, choice, steps)] * len(columns)
    forecast = floatfile.read_forecasts(forecast_path, len(columns), steps)
    checks.matches_choice(forecast_path, len(forecast), "forecasts", label, csv_path, count)
    bounds = None if not given_bounds else read_bounds(forecast_path, forecast, lower_path, upper_path)
    layout = layout or ("long" if fmt.long is not None else "wide")
    if layout == "wide":
        text = render(forecast, _one_date_column(columns, dates), columns, bounds)
    else:
        names = fmt.long if fmt.long is not None else LONG_NAMES
        text = render_long(forecast, dates, columns, names, bounds)
    data = text.encode()
    atomic_write.write_all([(out, lambda f: f.write(data))])
    note = extension_note(chosen)
    if note:
        print(note, file=sys.stderr)
    other = calendar_note(forecast_path, chosen)
    if other:
        print(f"warning: {other}", file=sys.stderr)
    print(f"{len(forecast)} forecasts x {steps} steps of {len(columns)} series written to {out}", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog=cli.command_name("morv_patchtst.forecast_csv"), description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--forecast", required=True, metavar="PATH",
                   help="forecast file, n x H x K float32, K the CSV's series")
    add_horizon_option(p)
    p.add_argument("--csv", help="the series CSV the windows were cut from (or --split-record)")
    files.add_series_options(p)
    add_window_choice(p, record=True)
    p.add_argument("--layout", choices=("wide", "long"),
                   help="wide: a column per series; long: a line per series and step "
                        "(default: the CSV's own layout)")
    p.add_argument("--out", required=True, metavar="PATH", help="CSV to write")
    p.add_argument("--lower", metavar="PATH", help="lower bounds of the forecasts (with --upper), n x H x K float32")
    p.add_argument("--upper", metavar="PATH", help="upper bounds of the forecasts (with --lower)")
    args = p.parse_args(argv)
    if (args.lower is None) != (args.upper is None):
        p.error("--lower and --upper go together")
    if args.split_record is None:
        if args.csv is None:
            p.error("the series is needed: --csv or --split-record")
        if args.split is None and args.rows is None and args.last is None:
            p.error("one of the arguments --split --rows --last is required")
    # A split record gives the CSV, the choice and the reading options that made the windows.
    choice = series_choice(args)
    forecast_csv(args.forecast, choice.csv, choice.request, args.out, args.lower, args.upper, choice.format,
                 args.layout, choice, args.horizon)
    return 0


def command() -> None:
    cli.run(main)


if __name__ == "__main__":
    command()
