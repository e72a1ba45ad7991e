"""Prediction intervals around the forecasts by split conformal calibration.

calibrate: from the forecasts and truths of a calibration split (the validation rows,
which no network here was trained on), store for each horizon step and variable the
empirical quantile of the absolute errors for each level: with n calibration windows,
the k-th smallest error, k = ceil((n + 1) x level). With k > n the bound is infinite
(too few windows for the level). A level is a fraction or a percentage, 0.8 or 80 alike
(above 1 a percentage), here as in Python. --recent N uses only the last N windows (the
ones nearest to the forecasts that follow). With --csv the file records the series' scale,
so that it is not applied to another series. The forecasts may be of any horizon H from 1
to 96 (morv-forecast --horizon H; the record beside the file says H, else --horizon, 96 by
default): the calibration records H, apply and coverage refuse forecasts of another, and
every truth is read over its first H steps.

apply: the forecast minus and plus those half-widths, as lower and upper bound files in
the forecast file's layout (rounded outwards to float32).

coverage: the share of true values inside the bounds (ends included), overall, per
variable and with --by-step per horizon step, and the mean width; bounds from --lower
and --upper, or from --forecast and --calibration for each of its levels. --rolling N
(with --forecast, --before-forecast and --before-truth) measures instead recalibration
as forecasts are made: each window's bounds come from the latest N windows whose truth is
complete at its origin, the "before" windows (which must end their truth just before the
first window's origin, as the validation split ends before the test split) and then the
window's own predecessors H or more steps back.

    /usr/bin/python3 -m morv_patchtst.intervals calibrate --forecast val-f.bin --truth val-truth.bin \\
        --csv ETTh1.csv --out cal.json
    /usr/bin/python3 -m morv_patchtst.intervals apply --forecast test-f.bin --calibration cal.json \\
        --csv ETTh1.csv --level 0.8 --lower lo.bin --upper hi.bin
    /usr/bin/python3 -m morv_patchtst.intervals coverage --truth test-truth.bin --forecast test-f.bin \\
        --calibration cal.json --csv ETTh1.csv
"""

from __future__ import annotations

import argparse
import json
import sys
from dataclasses import dataclass
from typing import Callable, NoReturn

import numpy as np

from morv_patchtst.conformal.bound_files import read_bounds, write_bounds
from morv_patchtst.conformal.calibration_file import (Calibration, calibrate_files, forecast_rows,
                                                      read_calibration, unbounded_note, window_starts,
                                                      write_calibration)
from morv_patchtst.conformal import absolute_errors, bounds, rank, rolling_bounds, too_few_windows
from morv_patchtst.conformal.levels import level_list, one_level
from morv_patchtst.conformal.coverage import coverage_record, coverage_report
from morv_patchtst.core import atomic_write, checks, cli, floatfile
from morv_patchtst.core.arguments import add_horizon_option, positive_int, row_range, step_list, steps_beyond
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import N_VARS
from morv_patchtst.series import files
from morv_patchtst.series.choice import SeriesChoice, add_window_choice, series_choice
from morv_patchtst.series.matched_batch import error_scale, flat_note

DEFAULT_LEVELS = "0.8,0.95"

# The bounds whose coverage is measured: a level (None for bound files) and its lower and upper bounds.
BoundSet = tuple[float | None, np.ndarray, np.ndarray]
Rows = tuple[int, int]


@dataclass
class Forecasts:
    """What the tool knows of the forecasts' series: K, the series and its windows if named, the scale rows."""
    variables: int
    choice: SeriesChoice
    series: object | None = None
    scale_rows: Rows | None = None
    starts: np.ndarray | None = None  # first rows of the windows, when the choice or a record names them
    label: str | None = None

    def check_count(self, path: str, count: int) -> None:
        """A file of the forecasts holds as many windows as the choice gives."""
        if self.starts is not None:
            checks.matches_choice(path, count, "forecasts", self.label, self.choice.csv, len(self.starts))


def forecasts_of(args: argparse.Namespace, cal: Calibration | None) -> Forecasts:
    """The forecasts' series from --csv, --split-record and the window options, checked against the
    calibration if one is used: the same series, K and scale rows (the calibration's unless given)."""
    choice = series_choice(args)
    series = None
    if choice.csv is not None:
        series = choice.read_series()
        choice.check_series(series)
    rows = choice.scale_rows
    if cal is not None:
        cal.check_scale_rows(choice)
        cal.check_series(choice.csv, series)
        rows = cal.scale_rows or rows
    variables = cal.variables if cal is not None else len(series.columns) if series is not None else \
        choice.variables or N_VARS
    if series is None:
        return Forecasts(variables, choice)
    starts = window_starts(choice, series)
    label = None
    if starts is not None:
        label = choice.record.label if choice.record is not None else choice.request.choose(series).label
    return Forecasts(variables, choice, series, rows or choice.scale_of(series), starts, label)


def calibrate_command(args: argparse.Namespace) -> int:
    levels = args.levels
    choice = series_choice(args)
    inputs = [args.forecast, args.truth] + [p for p in (choice.csv, choice.record_path) if p]
    atomic_write.refuse_inputs([args.out], inputs)
    made = calibrate_files(args.forecast, args.truth, levels, None, None, args.recent, choice, args.horizon)
    write_calibration(args.out, made)
    for entry in made["levels"]:
        if not entry["bounded"]:
            print(f"note: {too_few_windows(entry['level'])}; with {made['windows']} its bounds are infinite",
                  file=sys.stderr)
    print(f"levels {', '.join(f'{x:g}' for x in sorted(levels))} calibrated on {made['windows']} windows, "
          f"written to {args.out}", file=sys.stderr)
    return 0


def apply_command(args: argparse.Namespace) -> int:
    level = args.level
    inputs = [args.forecast, args.calibration] + [p for p in (args.csv, args.split_record) if p]
    atomic_write.refuse_inputs([args.lower, args.upper], inputs)
    cal = read_calibration(args.calibration)
    q = cal.half_width(level)
    of = forecasts_of(args, cal)
    steps = floatfile.forecast_steps(args.forecast, args.horizon)
    cal.check_horizon(args.forecast, steps, args.horizon is not None)
    forecast = floatfile.read_forecasts(args.forecast, of.variables, steps)
    of.check_count(args.forecast, len(forecast))
    checks.check_finite(args.forecast, forecast)
    write_bounds(args.lower, args.upper, *bounds(forecast, q))
    if not np.isfinite(q).all():
        print(unbounded_note(cal, level), file=sys.stderr)
    print(f"{len(forecast)} forecasts: bounds of level {level:g} written to {args.lower} and {args.upper}",
          file=sys.stderr)
    return 0


def coverage_source(args: argparse.Namespace, error: Callable[[str], NoReturn]) -> str:
    """Where coverage takes the bounds from: "bounds" files, a "calibration" file or "rolling"
    recalibration; options that do not go together are refused."""
    by_bounds = args.lower is not None or args.upper is not None
    rolling = args.rolling is not None
    by_cal = args.calibration is not None or (args.forecast is not None and not rolling)
    before = (args.before_forecast, args.before_truth)
    if by_bounds + by_cal + rolling != 1 or (by_bounds and None in (args.lower, args.upper)) or \
            (by_cal and None in (args.forecast, args.calibration)) or \
            (rolling and None in (args.forecast, *before)):
        error("coverage needs --lower and --upper, --forecast and --calibration, or --forecast, --rolling, "
              "--before-forecast and --before-truth")
    if not rolling and before != (None, None):
        error("--before-forecast and --before-truth need --rolling")
    if args.levels is not None and by_bounds:
        error("--levels needs --calibration or --rolling")
    if args.steps is not None and not args.by_step:
        error("--steps needs --by-step")
    return "bounds" if by_bounds else "rolling" if rolling else "calibration"


def check_not_calibration_rows(cal: Calibration, of: Forecasts) -> None:
    """Coverage measured on rows the calibration was made on would flatter the intervals: refused."""
    made = cal.forecast_rows
    if made is None or of.starts is None:
        return
    lo, hi = forecast_rows(of.starts, cal.horizon)
    if lo < made[1] and made[0] < hi:
        shared = f"{max(lo, made[0])}:{min(hi, made[1])}"
        raise ToolError(f"{cal.path} was calibrated on the windows forecasting rows {made[0]}:{made[1]}; coverage "
                        f"of {of.label} would count its rows {shared} again: measure it on rows after them")


def coverage_steps(args: argparse.Namespace, source: str) -> int:
    """The steps of the forecasts (or bounds) coverage reads: --horizon, else as the record beside the
    first of them says, else 96."""
    return floatfile.forecast_steps(args.lower if source == "bounds" else args.forecast, args.horizon)


def coverage_command(args: argparse.Namespace, source: str, steps: int) -> int:
    cal = read_calibration(args.calibration) if source == "calibration" else None
    of = forecasts_of(args, cal)
    if cal is not None:
        cal.check_horizon(args.forecast, steps, args.horizon is not None)
        check_not_calibration_rows(cal, of)
    truth = floatfile.read_truth(args.truth, of.variables, steps)
    of.check_count(args.truth, len(truth))
    checks.check_finite(args.truth, truth)
    names = [f"variable {i}" for i in range(of.variables)]
    std = None
    if of.series is not None:
        csv = of.choice.csv
        std = error_scale(csv, of.series, of.scale_rows)
        names = list(of.series.columns)
        note = flat_note(csv, names, std, of.scale_rows, "left out of the standardised mean width")
        if note:
            print(note, file=sys.stderr)
    sets, notes = BOUND_SETS[source](args, truth, of, cal)
    by_step = None if not args.by_step else args.steps or list(range(1, steps + 1))
    records = [{"level": level, **coverage_record(lo, hi, truth, names, std, by_step)} for level, lo, hi in sets]
    for note in notes:
        print(note, file=sys.stderr)
    if args.json:
        print(json.dumps({"windows": len(truth), "intervals": records}, indent=2))
    else:
        titles = [coverage_title(args, source, level) for level, _, _ in sets]
        print(coverage_report(records, titles, len(truth)))
    return 0


def coverage_title(args: argparse.Namespace, source: str, level: float | None) -> str:
    if source == "bounds":
        return f"bounds {args.lower} and {args.upper}"
    if source == "rolling":
        return f"level {level:g}, recalibrated on the latest {args.rolling} complete windows"
    return f"level {level:g} of {args.calibration}"


def sets_of_bound_files(args: argparse.Namespace, truth: np.ndarray, of: Forecasts,
                        cal: Calibration | None) -> tuple[list[BoundSet], list[str]]:
    return [(None, *read_bounds(args.truth, truth, args.lower, args.upper, of.variables, truth.shape[1]))], []


def sets_of_calibration(args: argparse.Namespace, truth: np.ndarray, of: Forecasts,
                        cal: Calibration) -> tuple[list[BoundSet], list[str]]:
    """The bounds of the calibration's levels (or those of --levels) around the forecasts, with a note
    for each level that has none."""
    levels = list(cal.half_widths) if args.levels is None else args.levels
    half_widths = [cal.half_width(level) for level in levels]
    forecast = floatfile.read_forecasts(args.forecast, of.variables, truth.shape[1])
    checks.same_counts([(args.truth, truth), (args.forecast, forecast)])
    checks.check_finite(args.forecast, forecast)
    sets, notes = [], []
    for level, q in zip(levels, half_widths):
        sets.append((level, *bounds(forecast, q)))
        if not np.isfinite(q).all():
            notes.append(unbounded_note(cal, level))
    return sets, notes


def sets_of_rolling(args: argparse.Namespace, truth: np.ndarray, of: Forecasts,
                    cal: Calibration | None) -> tuple[list[BoundSet], list[str]]:
    """The bounds of each level recalibrated as the forecasts are made, the "before" windows first."""
    levels = args.levels or level_list(DEFAULT_LEVELS)
    steps = truth.shape[1]
    forecast = floatfile.read_forecasts(args.forecast, of.variables, steps)
    # The windows before are forecast as far: their errors stand in for those of the steps to come.
    before_forecast = floatfile.read_forecasts(args.before_forecast, of.variables, steps)
    before_truth = floatfile.read_truth(args.before_truth, of.variables, steps)
    checks.same_counts([(args.truth, truth), (args.forecast, forecast)])
    checks.same_counts([(args.before_forecast, before_forecast), (args.before_truth, before_truth)])
    for path, batch in [(args.forecast, forecast), (args.before_forecast, before_forecast),
                        (args.before_truth, before_truth)]:
        checks.check_finite(path, batch)
    if args.rolling > len(before_forecast):
        raise ToolError(f"--rolling {args.rolling}: {args.before_forecast} holds only {len(before_forecast)} "
                        "windows")
    before_errors = absolute_errors(before_forecast, before_truth)
    sets, notes = [], []
    for level in levels:
        sets.append((level, *rolling_bounds(before_errors, forecast, truth, args.rolling, level)))
        if rank(args.rolling, level) > args.rolling:
            notes.append(f"note: {too_few_windows(level)}; with --rolling {args.rolling} its bounds are infinite")
    return sets, notes


BOUND_SETS: dict[str, Callable[..., tuple[list[BoundSet], list[str]]]] = {
    "bounds": sets_of_bound_files,
    "calibration": sets_of_calibration,
    "rolling": sets_of_rolling,
}


def _add_scale(p: argparse.ArgumentParser, what: str) -> None:
    """--csv, the scale rows, the window choice that made the files and --split-record, which gives all three."""
    p.add_argument("--csv", help=what)
    files.add_series_options(p)
    p.add_argument("--scale-from-train-rows", type=row_range, metavar="A:B",
                   help="CSV rows whose mean and standard deviation give the scale (default: the calibration's, "
                        "else the series' train rows, 0:8640 for the ETT files)")
    add_window_choice(p, required=False, record=True)


def _add_calibrate(sub: argparse._SubParsersAction) -> None:
    c = sub.add_parser("calibrate", help="store the error quantiles of a calibration split")
    c.add_argument("--forecast", required=True, metavar="PATH", help="forecasts of the calibration split")
    add_horizon_option(c)
    c.add_argument("--truth", required=True, metavar="PATH", help="their truth")
    c.add_argument("--levels", type=level_list, default=DEFAULT_LEVELS, metavar="LIST",
                   help=f"levels as fractions or percentages, 0.8,0.95 or 80,95 alike (default {DEFAULT_LEVELS})")
    c.add_argument("--recent", type=positive_int, metavar="N", help="only the last N windows of the files")
    _add_scale(c, "the series the windows were cut from, recorded so that no other series' forecasts use it")
    c.add_argument("--out", required=True, metavar="PATH", help="calibration file (JSON) to write")


def _add_apply(sub: argparse._SubParsersAction) -> None:
    a = sub.add_parser("apply", help="write lower and upper bounds around forecasts")
    a.add_argument("--forecast", required=True, metavar="PATH")
    add_horizon_option(a)
    a.add_argument("--calibration", required=True, metavar="PATH")
    a.add_argument("--level", type=one_level, required=True, metavar="X",
                   help="one of the calibration's levels, 0.8 or 80 alike")
    _add_scale(a, "the forecasts' series, checked against the calibration's")
    a.add_argument("--lower", required=True, metavar="PATH", help="lower bounds to write, n x H x K float32")
    a.add_argument("--upper", required=True, metavar="PATH", help="upper bounds to write, n x H x K float32")


def _add_coverage(sub: argparse._SubParsersAction) -> None:
    v = sub.add_parser("coverage", help="the share of true values inside the bounds, and their width")
    v.add_argument("--truth", required=True, metavar="PATH")
    v.add_argument("--lower", metavar="PATH", help="lower bounds (with --upper)")
    v.add_argument("--upper", metavar="PATH", help="upper bounds (with --lower)")
    v.add_argument("--forecast", metavar="PATH", help="forecasts (with --calibration), instead of the bounds")
    add_horizon_option(v)
    v.add_argument("--calibration", metavar="PATH")
    v.add_argument("--levels", type=level_list, metavar="LIST",
                   help=f"with --calibration: these of its levels (default: all); with --rolling: the levels "
                        f"(default {DEFAULT_LEVELS})")
    v.add_argument("--rolling", type=positive_int, metavar="N",
                   help="with --forecast: recalibrate each window on the latest N windows complete at its origin")
    v.add_argument("--before-forecast", metavar="PATH", help="with --rolling: forecasts of the windows before")
    v.add_argument("--before-truth", metavar="PATH", help="with --rolling: their truth")
    _add_scale(v, "the series: variable names, the standardised width, and the check of the calibration")
    v.add_argument("--by-step", action="store_true", help="add the coverage of every horizon step")
    v.add_argument("--steps", type=step_list, metavar="LIST", help="with --by-step: only these steps")
    v.add_argument("--json", action="store_true", help="print JSON instead of a table")


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog=cli.command_name("morv_patchtst.intervals"), description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True, metavar="calibrate|apply|coverage")
    _add_calibrate(sub)
    _add_apply(sub)
    _add_coverage(sub)
    args = p.parse_args(argv)
    if (args.split is not None or args.rows is not None or args.last is not None) and args.csv is None \
            and args.split_record is None:
        p.error("--split, --rows and --last need --csv")
    if args.command == "calibrate":
        return calibrate_command(args)
    if args.command == "apply":
        return apply_command(args)
    # Refused with the tool's usage, as argparse refuses options.
    source = coverage_source(args, p.error)
    steps = coverage_steps(args, source)
    if args.steps is not None:
        beyond = steps_beyond(args.steps, steps)
        if beyond:
            p.error(f"argument {beyond}")
    return coverage_command(args, source, steps)


def command() -> None:
    cli.run(main)


if __name__ == "__main__":
    command()
