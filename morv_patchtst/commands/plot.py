"""Draw forecasts as a PNG: one window with its forecast, or the MSE by horizon step.

One window (--index I): its 336 input steps, its H forecast steps and, with --truth,
the H known steps, one panel per variable. H is 96 unless the forecasts are of another
horizon (1 to 96: as morv-forecast's record beside them says, else --horizon). The time
axis counts steps from the last input (history -335..0, forecast 1..H); with --csv and the
--split, --rows or --last that made the windows file it shows the CSV's dates (or its
integers, for a series without dates) instead. With --calibration (made by
morv_patchtst.intervals calibrate) and --level, the forecast's prediction interval is drawn
as a band.

Errors (--errors, needs --truth): the MSE of each horizon step 1..H over all windows,
for all variables together and, with --vars, for each one chosen; --against-last-value
(with --windows) adds the MSE of repeating each window's last input step. Errors are on
the scale of the files, or with --csv standardised by the train rows as evaluate does (the
series' own train rows unless --scale-from-train-rows says otherwise; a column that does not
vary there is left out of the standardised overall).

The files hold K variables per step, K the CSV's value columns (7 without a CSV); --vars
numbers them 0 to K - 1. --split-record (written by make_windows beside the windows) gives
the CSV and the choice that made the windows, so neither is typed again.

    /usr/bin/python3 -m morv_patchtst.plot --windows test.bin --forecast out.bin \\
        --truth truth.bin --index 0 --vars 0,6 --out window0.png
    /usr/bin/python3 -m morv_patchtst.plot --forecast out.bin --truth truth.bin \\
        --csv ETTh1.csv --errors --vars 0,6 --out errors.png
"""

from __future__ import annotations

import argparse
import io
import os
import sys
from dataclasses import dataclass
from datetime import datetime

import numpy as np

from morv_patchtst import conformal, measures
from morv_patchtst.conformal import calibration_file
from morv_patchtst.conformal.levels import one_level
from morv_patchtst.core import atomic_write, checks, cli, floatfile, optional
from morv_patchtst.core.arguments import add_horizon_option, row_range, whole_number
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import N_VARS, PRED_LEN, SEQ_LEN
from morv_patchtst.series import dates, ett, files
from morv_patchtst.series.calendar import IntegerIndex
from morv_patchtst.series.choice import (SeriesChoice, WindowRequest, add_window_choice, read_csv_series,
                                         series_choice)
from morv_patchtst.series.matched_batch import error_scale, flat_note, read_matched

# Every picture is WIDTH inches at DPI dots per inch; height grows with the panels.
# Quarter inches keep the pixel counts exact (savefig truncates).
DPI = 100
WIDTH = 10.0
PANEL_HEIGHT = 2.25
MARGIN_HEIGHT = 1.25
ERRORS_HEIGHT = 5.0


def figure_size(panels: int) -> tuple[float, float]:
    """Size in inches of a window picture with the given number of variable panels."""
    return WIDTH, MARGIN_HEIGHT + PANEL_HEIGHT * panels


class VariableList(list):
    """Variable numbers as given to --vars, with the text they were given as for messages."""
    text: str = ""


def variable_list(text: str) -> list[int]:
    """argparse type for a comma-separated list of different variable numbers from 0 (checked against
    the files' K once it is known: variables_beyond)."""
    parts = text.split(",")
    try:
        chosen = VariableList(int(p) for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a list of variable numbers such as 0,6") from None
    chosen.text = text
    if any(v < 0 for v in chosen):
        raise argparse.ArgumentTypeError(f"{text!r}: variables are numbered from 0")
    if len(set(chosen)) != len(chosen):
        raise argparse.ArgumentTypeError(f"{text!r} names a variable twice")
    return chosen


def variables_beyond(chosen: list[int] | None, variables: int) -> str | None:
    """What is wrong with --vars for files of K = variables, or None."""
    if chosen is None or all(v < variables for v in chosen):
        return None
    text = getattr(chosen, "text", ",".join(map(str, chosen)))
    return f"argument --vars: {text!r}: variables are numbered 0 to {variables - 1}"


def mse_by_step(forecast: np.ndarray, truth: np.ndarray,
                std: np.ndarray | None = None) -> tuple[np.ndarray, np.ndarray]:
    """MSE of each horizon step over all windows: ([H] over all variables, [H][K] per variable).

    With std, errors are divided by it per variable first (the mean cancels in a difference); a
    variable whose std is NaN (no spread) is NaN and left out of the overall.
    """
    err = forecast.astype(np.float64) - truth.astype(np.float64)
    if std is not None:
        err = err / std
    per_variable = (err ** 2).mean(axis=0)
    if std is not None and np.isnan(std).any():
        return per_variable[:, ~np.isnan(std)].mean(axis=1), per_variable
    return per_variable.mean(axis=1), per_variable


@dataclass
class TimeAxis:
    history: list  # x of each input step
    future: list  # x of each forecast step
    label: str


def step_axis(steps: int = PRED_LEN) -> TimeAxis:
    return TimeAxis(list(range(-SEQ_LEN + 1, 1)), list(range(1, steps + 1)),
                    "steps from the last input")


def date_axis(series: files.Series, choice: ett.WindowChoice, index: int, steps: int = PRED_LEN) -> TimeAxis:
    """Dates of window index's input rows and forecast rows (continuing past the CSV's end); the
    integers themselves for a series indexed by integers."""
    start = int(choice.starts[index])
    one = ett.WindowChoice(choice.starts[index:index + 1], choice.has_truth, choice.label)
    future = ett.forecast_dates(series, one, steps)[0]
    first = max(start, 0)  # a window starting before the series: the rows it extended
    if isinstance(series.freq, IntegerIndex):
        return TimeAxis(series.times[first:start + SEQ_LEN], [int(t) for t in future], "index")
    history = [dates.parse_date(d) for d in series.dates[first:start + SEQ_LEN]]
    return TimeAxis(history, [dates.parse_date(d) for d in future], "date")


def _pyplot():
    import matplotlib
    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt
    return plt


def _check_calendar(fig, panel, axis: TimeAxis) -> None:
    """Refuse a date axis that would reach outside years 1 to 9999, which matplotlib cannot draw.

    The axis runs a margin past the first and the last date, so dates a little inside the
    calendar can still be too near its ends.
    """
    import matplotlib.dates as mdates
    lo, hi = panel.get_xlim()
    start, end = mdates.date2num(datetime(1, 1, 1)), mdates.date2num(datetime(9999, 12, 31)) + 1
    if start <= lo and hi < end:
        return
    _pyplot().close(fig)
    edge = "start" if lo < start else "end"
    raise ToolError(f"the dates {axis.history[0]} to {axis.future[-1]} are too near the {edge} of the calendar "
                    "to draw on a date axis (years 1 to 9999 with a margin); without --csv the axis counts steps")


# Names and file names are drawn with parse_math=False: matplotlib would read text between
# two $ as TeX markup, misdrawing such a name or failing on one it cannot parse.


def window_figure(window: np.ndarray, forecast: np.ndarray, truth: np.ndarray | None, variables: list[int],
                  names: list[str], axis: TimeAxis, title: str,
                  band: tuple[np.ndarray, np.ndarray, str] | None = None):
    """Figure with one panel per variable: input, forecast, (if known) truth and (if given) the
    interval band (lower [H][K], upper [H][K], its label)."""
    plt = _pyplot()
    fig, panels = plt.subplots(len(variables), 1, figsize=figure_size(len(variables)), dpi=DPI,
                               sharex=True, squeeze=False)
    # A line through one point draws nothing: a forecast of one step is drawn as a dot.
    dot = {"marker": "o", "markersize": 4} if len(axis.future) == 1 else {}
    for panel, v in zip(panels[:, 0], variables):
        panel.plot(axis.history, window[:, v], color="tab:blue", linewidth=1.0, label="input")
        if truth is not None:
            panel.plot(axis.future, truth[:, v], color="black", linewidth=1.0, label="truth", **dot)
        panel.plot(axis.future, forecast[:, v], color="tab:orange", linewidth=1.6, label="forecast", **dot)
        if band is not None:
            panel.fill_between(axis.future, band[0][:, v], band[1][:, v], color="tab:orange", alpha=0.25,
                               linewidth=0, label=band[2])
        panel.axvline(axis.history[-1], color="grey", linestyle=":", linewidth=1.0)
        panel.set_ylabel(names[v], parse_math=False)
        panel.grid(alpha=0.3)
    panels[0, 0].set_title(title, parse_math=False)
    panels[0, 0].legend(loc="upper left", fontsize="small", ncol=4 if band is not None else 3)
    panels[-1, 0].set_xlabel(axis.label)
    if isinstance(axis.history[0], datetime):
        _check_calendar(fig, panels[-1, 0], axis)
        fig.autofmt_xdate()
    fig.tight_layout()
    return fig


def errors_figure(overall: np.ndarray, per_variable: np.ndarray, variables: list[int], names: list[str],
                  scale: str, windows: int, last_value: np.ndarray | None = None):
    plt = _pyplot()
    fig, panel = plt.subplots(figsize=(WIDTH, ERRORS_HEIGHT), dpi=DPI)
    h = len(overall)
    steps = np.arange(1, h + 1)
    dot = {"marker": "o"} if h == 1 else {}
    for v in variables:
        panel.plot(steps, per_variable[:, v], linewidth=1.0, label=names[v], **dot)
    panel.plot(steps, overall, color="black", linewidth=2.0, label="all variables", **dot)
    if last_value is not None:
        panel.plot(steps, last_value, color="grey", linestyle="--", linewidth=1.5,
                   label="repeating the last value, all variables", **dot)
    panel.set_xlabel("horizon step")
    panel.set_ylabel(f"MSE ({scale})")
    panel.set_title(f"MSE by horizon step over {windows} window{'s' if windows != 1 else ''}")
    if h > 1:
        panel.set_xlim(1, h)
    else:  # one step has no span of its own to fill the axis
        panel.set_xlim(0.5, 1.5)
    panel.grid(alpha=0.3)
    for text in panel.legend(fontsize="small").get_texts():
        text.set_parse_math(False)
    fig.tight_layout()
    return fig


def png_bytes(fig) -> bytes:
    out = io.BytesIO()
    fig.savefig(out, format="png", dpi=DPI)
    _pyplot().close(fig)
    return out.getvalue()


def interval_half_width(cal: calibration_file.Calibration, level: float, csv: str | None, series: object | None = None,
                        choice: SeriesChoice | None = None) -> tuple[float, np.ndarray]:
    """The level (a fraction, as --level gives it) and its half-widths [H][K] in the calibration, which
    must bound it and (if it names one) be of the CSV's series, its K and its scale rows."""
    half_width = cal.half_width(level)
    if not np.isfinite(half_width).all():
        raise ToolError(calibration_file.unbounded_note(cal, level).removeprefix("note: ") + ": no band to draw")
    if choice is not None:
        cal.check_scale_rows(choice)
    if csv is not None and series is None:
        series = read_csv_series(csv)
    cal.check_series(csv, series)
    return level, half_width


def _series_of(choice: SeriesChoice, series: object | None) -> object | None:
    """The series the choice names, read unless given, and checked against its record."""
    if choice.csv is None:
        return None
    if series is None:
        series = choice.read_series()
    choice.check_series(series)
    return series


def plot_window(windows_path: str, forecast_path: str, truth_path: str | None, index: int,
                variables: list[int] | None, csv: str | None, request: WindowRequest,
                calibration: str | None = None, level: float | None = None, choice: SeriesChoice | None = None,
                series: object | None = None, horizon: int | None = None):
    """The figure of window index (all variables if None), and a line saying what it shows.

    With a CSV, the request is the choice that made the windows file: it gives the dates.
    With a calibration file, the interval of the level is drawn around the forecast. A choice
    (from the options or a split record) replaces csv and request; series is the CSV's if read.
    horizon: the forecasts' steps (None: as floatfile.forecast_steps finds them)."""
    choice = choice or SeriesChoice(csv, request, None)
    csv, request = choice.csv, choice.request
    series = _series_of(choice, series)
    cal = None if calibration is None else calibration_file.read_calibration(calibration)
    interval = None if cal is None else interval_half_width(cal, level, csv, series, choice)
    steps = floatfile.forecast_steps(forecast_path, horizon)
    if cal is not None:
        cal.check_horizon(forecast_path, steps, horizon is not None)
    k = len(series.columns) if series is not None else cal.variables if cal is not None else N_VARS
    batch = read_matched(forecast_path, truth_path, windows_path, windows_first=True, variables=k, horizon=steps)
    windows, forecast, truth = batch.windows, batch.forecast, batch.truth
    if index >= len(windows):
        raise ToolError(f"--index {index}: {windows_path} holds {len(windows)} windows, "
                        f"numbered 0 to {len(windows) - 1}")
    i = index
    batch.check_finite(window=i)
    variables = variables if variables is not None else list(range(k))
    names = [f"variable {v}" for v in range(k)]
    axis = step_axis(steps)
    window = windows[i]
    title = f"window {i} of {os.path.basename(windows_path)}"
    if series is not None:
        choice = batch.check_choice(series, csv, request)
        start = int(choice.starts[i])
        # Dates are only right if the window is the rows they belong to (extended where it starts before them).
        if not np.array_equal(windows[i], ett.input_windows(series, choice.starts[i:i + 1])[0]):
            raise ToolError(f"window {i} of {windows_path} is not rows {start}:{start + SEQ_LEN} "
                            f"of {csv} ({choice.label})")
        names = series.columns
        axis = date_axis(series, choice, i, steps)
        first = max(start, 0)
        # A short history is drawn as it is, without the rows that extended it.
        window = windows[i][first - start:]
        extended = "" if start >= 0 else f", extended to {SEQ_LEN}"
        title = (f"window {i} of {os.path.basename(windows_path)}: input rows {first}:{start + SEQ_LEN} "
                 f"of {os.path.basename(csv)}{extended}")
    band = None
    if interval is not None:
        chosen, half_width = interval
        lower, upper = conformal.bounds(forecast[i:i + 1], half_width)
        band = (lower[0], upper[0], f"{chosen:g} interval")
    fig = window_figure(window, forecast[i], None if truth is None else truth[i], variables, names, axis, title, band)
    return fig, f"window {i}, variables {','.join(map(str, variables))}"


@dataclass
class Errors:
    overall: np.ndarray  # [H]
    per_variable: np.ndarray  # [H][K], NaN for a variable that cannot be standardised
    names: list[str]
    scale: str  # for the axis label
    windows: int
    last_value: np.ndarray | None = None  # [H], repeating the last input step, with --against-last-value


def errors_data(forecast_path: str, truth_path: str, windows_path: str | None, csv: str | None,
                request: WindowRequest, scale_rows: tuple[int, int] | None = None,
                against_last_value: bool = False, choice: SeriesChoice | None = None,
                series: object | None = None, horizon: int | None = None) -> Errors:
    """The MSE by horizon step; with a CSV standardised by its rows scale_rows (None: its train rows),
    and the file checked against the request if one is given; against_last_value needs the windows.
    A choice (from the options or a split record) replaces csv, request and scale_rows."""
    choice = choice or SeriesChoice(csv, request, scale_rows)
    csv, request = choice.csv, choice.request
    series = _series_of(choice, series)
    k = N_VARS if series is None else len(series.columns)
    batch = read_matched(forecast_path, truth_path, windows_path, variables=k, horizon=horizon)
    # The windows are checked only where a line is drawn from them.
    batch.check_finite(with_windows=False)
    names = [f"variable {v}" for v in range(k)]
    std = None
    scale = "scale of the files"
    if series is not None:
        if request.given:
            batch.check_choice(series, csv, request)
        scale_rows = choice.scale_of(series)
        std = error_scale(csv, series, scale_rows)
        note = flat_note(csv, series.columns, std, scale_rows, "left out of the standardised overall")
        if note:
            print(note, file=sys.stderr)
        lo, hi = scale_rows
        names = series.columns
        scale = f"standardised by train rows {lo}:{hi}"
    overall, per_variable = mse_by_step(batch.forecast, batch.truth, std)
    last_value = None
    if against_last_value:
        checks.check_finite(windows_path, batch.windows)
        # The baseline every forecast must beat, as evaluate and backtest score it.
        last_value = mse_by_step(measures.last_value(batch.windows, batch.horizon, axis=1), batch.truth, std)[0]
    return Errors(overall, per_variable, names, scale, len(batch), last_value)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog=cli.command_name("morv_patchtst.plot"), description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--windows", metavar="PATH", help="windows file, n x 336 x K float32 (needed with --index)")
    p.add_argument("--forecast", required=True, metavar="PATH", help="forecast file, n x H x K float32")
    add_horizon_option(p)
    p.add_argument("--truth", metavar="PATH", help="truth file, n x 96 x K float32 (its first H steps are drawn)")
    what = p.add_mutually_exclusive_group(required=True)
    what.add_argument("--index", type=whole_number(0, need="window numbers start at 0"), metavar="I",
                      help="draw window I (from 0)")
    what.add_argument("--errors", action="store_true", help="draw the MSE by horizon step (needs --truth)")
    p.add_argument("--vars", type=variable_list, metavar="LIST",
                   help="variables to draw, numbered 0 to K - 1, e.g. 0,6 (default: all with --index; none but the "
                        "overall with --errors)")
    p.add_argument("--csv", help="the series CSV the windows were cut from: dates, names and the error scale")
    files.add_series_options(p)
    # The same choice as the other tools, optional here since the CSV is.
    add_window_choice(p, required=False, record=True)
    p.add_argument("--scale-from-train-rows", type=row_range, metavar="A:B",
                   help="with --errors and --csv: CSV rows giving the scale (default: the series' train rows, "
                        "0:8640 for the ETT files)")
    p.add_argument("--against-last-value", action="store_true",
                   help="with --errors and --windows: also draw the MSE of repeating the last input step")
    p.add_argument("--calibration", metavar="PATH",
                   help="with --index: a calibration file of morv_patchtst.intervals, to draw the interval of --level")
    p.add_argument("--level", type=one_level, metavar="X",
                   help="with --calibration: the level of the interval, 0.8 or 80 alike")
    p.add_argument("--out", required=True, metavar="PATH", help="PNG to write")
    args = p.parse_args(argv)
    chosen = args.split is not None or args.rows is not None or args.last is not None or \
        args.split_record is not None
    if args.errors and args.truth is None:
        p.error("--errors needs --truth")
    if args.index is not None and args.windows is None:
        p.error("--index needs --windows")
    if args.against_last_value and not (args.errors and args.windows is not None):
        p.error("--against-last-value needs --errors and --windows")
    if (args.calibration is None) != (args.level is None) or (args.calibration is not None and args.index is None):
        p.error("--calibration and --level go together, with --index")
    if chosen and args.csv is None and args.split_record is None:
        p.error("--split, --rows and --last need --csv")
    if args.index is not None and args.csv is not None and not chosen:
        p.error("--csv with --index needs the --split, --rows or --last that made the windows")
    optional.require("matplotlib")
    choice = series_choice(args)
    inputs = [x for x in (args.windows, args.forecast, args.truth, choice.csv, args.calibration, args.split_record)
              if x is not None]
    atomic_write.refuse_inputs([args.out], inputs)
    series = _series_of(choice, None)
    k = len(series.columns) if series is not None else \
        calibration_file.read_calibration(args.calibration).variables if args.calibration is not None else N_VARS
    wrong = variables_beyond(args.vars, k)
    if wrong:
        p.error(wrong)

    if args.errors:
        e = errors_data(args.forecast, args.truth, args.windows, None, choice.request, None,
                        args.against_last_value, choice, series, args.horizon)
        fig = errors_figure(e.overall, e.per_variable, args.vars or [], e.names, e.scale, e.windows, e.last_value)
        what = f"MSE by horizon step over {e.windows} windows"
    else:
        fig, what = plot_window(args.windows, args.forecast, args.truth, args.index, args.vars, None, choice.request,
                                args.calibration, args.level, choice, series, args.horizon)
    data = png_bytes(fig)
    atomic_write.write_all([(args.out, lambda f: f.write(data))])
    print(f"{what} drawn to {args.out}", file=sys.stderr)
    return 0


def command() -> None:
    cli.run(main)


if __name__ == "__main__":
    command()
