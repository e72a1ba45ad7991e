"""Prediction intervals around the forecasts by split conformal calibration.

calibrate: from the forecasts and truths of a calibration split (the validation rows,
which no network here was trained on), store for each horizon step and variable the
empirical quantile of the absolute errors for each level: with n calibration windows,
the k-th smallest error, k = ceil((n + 1) x level). With k > n the bound is infinite
(too few windows for the level). --recent N uses only the last N windows (the ones
nearest to the forecasts that follow). With --csv the file records the series' scale,
so that it is not applied to another series.

apply: the forecast minus and plus those half-widths, as lower and upper bound files in
the forecast file's layout (rounded outwards to float32).

coverage: the share of true values inside the bounds (ends included), overall, per
variable and with --by-step per horizon step, and the mean width; bounds from --lower
and --upper, or from --forecast and --calibration for each of its levels. --rolling N
(with --forecast, --before-forecast and --before-truth) measures instead recalibration
as forecasts are made: each window's bounds come from the latest N windows whose truth is
complete at its origin, the "before" windows (which must end their truth just before the
first window's origin, as the validation split ends before the test split) and then the
window's own predecessors 96 or more steps back.

    /usr/bin/python3 -m datatools.intervals calibrate --forecast val-f.bin --truth val-truth.bin \\
        --csv ETTh1.csv --out cal.json
    /usr/bin/python3 -m datatools.intervals apply --forecast test-f.bin --calibration cal.json \\
        --csv ETTh1.csv --level 0.8 --lower lo.bin --upper hi.bin
    /usr/bin/python3 -m datatools.intervals coverage --truth test-truth.bin --forecast test-f.bin \\
        --calibration cal.json --csv ETTh1.csv
"""

from __future__ import annotations

import argparse
import hashlib
import json
import math
import os
import sys
from dataclasses import dataclass
from fractions import Fraction
from typing import Callable, NoReturn

import numpy as np

from datatools import ett
from datatools.evaluate import step_list
from toolcore import atomic_write, checks, cli, floatfile
from toolcore.arguments import positive_int, row_range
from toolcore.errors import ToolError
from toolcore.shapes import N_VARS, PRED_LEN

KIND = "morv-patchtst split conformal calibration"
DEFAULT_LEVELS = "0.8,0.95"


def parse_levels(text: str, option: str = "--levels") -> list[float]:
    """Different levels strictly between 0 and 1, e.g. 0.8,0.95."""
    levels = []
    for part in text.split(","):
        try:
            level = float(part)
        except ValueError:
            raise ToolError(f"{option} {text}: {part!r} is not a number") from None
        if not 0 < level < 1:
            raise ToolError(f"{option} {text}: a level must lie strictly between 0 and 1, not {part}")
        levels.append(level)
    if len(set(levels)) != len(levels):
        raise ToolError(f"{option} {text} names a level twice")
    return levels


def rank(n: int, level: float) -> int:
    """The rank k (from 1) of the finite-sample corrected quantile of n errors; above n: no finite bound."""
    # In exact decimals: in floats 11 x 0.7 is 7.700000000000001, and 10 x 0.7 lands above 7.
    return math.ceil((n + 1) * _exact(level))


def _exact(level: float) -> Fraction:
    """The level as the decimal it was written as (its shortest repr)."""
    return Fraction(repr(level))


def windows_needed(level: float) -> int:
    """The fewest calibration windows that give the level a finite bound: (n + 1) x level <= n."""
    x = _exact(level)
    return math.ceil(x / (1 - x))


def quantiles(errors: np.ndarray, level: float) -> np.ndarray:
    """[96][7]: the rank(n, level)-th smallest of the n absolute errors [n][96][7], or infinity."""
    n = len(errors)
    k = rank(n, level)
    if k > n:
        return np.full(errors.shape[1:], np.inf)
    return np.sort(errors, axis=0)[k - 1]


@dataclass
class SeriesMark:
    """What a calibration records of its series: the scale identifies the data."""
    csv: str
    columns: list[str]
    scale_rows: tuple[int, int]
    fingerprint: str

    def as_json(self) -> dict:
        return {"csv": self.csv, "columns": self.columns, "scale_rows": list(self.scale_rows),
                "fingerprint": self.fingerprint}


def series_mark(csv: str, scale_rows: tuple[int, int]) -> SeriesMark:
    series = ett.read_series(csv)
    mean, std = ett.train_scale(series.values, scale_rows)
    digest = hashlib.sha256(np.concatenate([mean, std]).astype("<f8").tobytes()).hexdigest()[:16]
    return SeriesMark(os.path.basename(csv), series.columns, scale_rows, digest)


def calibrate(forecast_path: str, truth_path: str, levels: list[float], csv: str | None,
              scale_rows: tuple[int, int], recent: int | None) -> dict:
    forecast = floatfile.read_forecasts(forecast_path)
    truth = floatfile.read_forecasts(truth_path)
    checks.same_counts([(forecast_path, forecast), (truth_path, truth)])
    checks.check_finite(forecast_path, forecast)
    checks.check_finite(truth_path, truth)
    if recent is not None:
        if recent > len(forecast):
            raise ToolError(f"--recent {recent}: {forecast_path} holds only {len(forecast)} windows")
        forecast, truth = forecast[-recent:], truth[-recent:]
    errors = np.abs(forecast.astype(np.float64) - truth.astype(np.float64))
    n = len(errors)
    made = []
    for level in sorted(levels):
        q = quantiles(errors, level)
        bounded = bool(np.isfinite(q).all())
        made.append({"level": level, "rank": rank(n, level), "bounded": bounded,
                     "half_width": q.tolist() if bounded else None})
    return {"kind": KIND, "horizon": PRED_LEN, "variables": N_VARS, "windows": n,
            "series": None if csv is None else series_mark(csv, scale_rows).as_json(), "levels": made}


@dataclass
class Calibration:
    path: str
    windows: int
    series: dict | None
    half_widths: dict[float, np.ndarray]  # level -> [96][7], infinite where unbounded

    def half_width(self, level: float) -> np.ndarray:
        if level not in self.half_widths:
            held = ", ".join(f"{x:g}" for x in self.half_widths)
            raise ToolError(f"--level {level:g}: {self.path} holds the levels {held}")
        return self.half_widths[level]

    def check_series(self, csv: str | None) -> None:
        """Refuse forecasts of another series than the calibration's (when it names one)."""
        if self.series is None:
            return
        made = self.series
        if csv is None:
            raise ToolError(f"{self.path} was calibrated on {made['csv']}: give the forecasts' series with --csv "
                            "so that it can be checked")
        mark = series_mark(csv, tuple(made["scale_rows"]))
        if mark.fingerprint != made["fingerprint"] or mark.columns != made["columns"]:
            lo, hi = made["scale_rows"]
            raise ToolError(f"{self.path} was calibrated on another series: {made['csv']} (scale of rows {lo}:{hi} "
                            f"{made['fingerprint']}), not {csv} ({mark.fingerprint})")


def read_calibration(path: str) -> Calibration:
    """The calibration file at path, checked whole: every reader of the file goes through here."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f, parse_int=_json_int)
    except OSError as e:
        raise ToolError(f"{path}: {e.strerror}") from e
    except RecursionError:
        raise ToolError(f"{path}: not a calibration file (its JSON is nested too deeply)") from None
    except (ValueError, UnicodeDecodeError):
        raise ToolError(f"{path}: not a calibration file (not JSON)") from None
    return check_calibration(path, data)


def check_calibration(path: str, data: object) -> Calibration:
    """The content of a calibration file as calibrate writes it, or a ToolError naming the file and
    the first field that is wrong: a hand-edited file must not reach the arithmetic."""
    def fail(message: str) -> NoReturn:
        raise ToolError(f"{path}: {message}")

    def damaged(message: str) -> NoReturn:
        fail(f"a calibration file whose levels are damaged: {message}")

    def field(obj: dict, key: str, *where: str | int, report: Callable[[str], NoReturn] = fail) -> object:
        if key not in obj:
            report(f"{_at(*where)} has no {json.dumps(key)}" if where else f"the file has no {json.dumps(key)}")
        return obj[key]

    if not isinstance(data, dict) or data.get("kind") != KIND:
        fail("not a calibration file made by datatools.intervals calibrate")
    shape = {key: field(data, key) for key in ("horizon", "variables")}
    for key, value in shape.items():
        if not _is_whole(value):
            fail(f"{_at(key)} must be a whole number, found {_shown(value)}")
    if shape != {"horizon": PRED_LEN, "variables": N_VARS}:
        raise ToolError(f"{path} is for a horizon of {_shown(shape['horizon'])} steps of "
                        f"{_shown(shape['variables'])} variables; the forecasts have {PRED_LEN} steps of {N_VARS}")
    windows = field(data, "windows")
    if not _is_whole(windows) or windows < 1:
        fail(f"{_at('windows')} must be a whole number of at least 1, found {_shown(windows)}")

    series = field(data, "series")
    if series is not None:
        if not isinstance(series, dict):
            fail(f'{_at("series")} must be null or an object with "csv", "columns", "scale_rows" and '
                 f'"fingerprint", found {_shown(series)}')
        csv, columns, scale_rows, fingerprint = (field(series, key, "series")
                                                 for key in ("csv", "columns", "scale_rows", "fingerprint"))
        if not isinstance(csv, str) or not csv:
            fail(f"{_at('series', 'csv')} must be the name of a CSV file, found {_shown(csv)}")
        if not isinstance(columns, list) or len(columns) != N_VARS or not all(isinstance(c, str) for c in columns):
            fail(f"{_at('series', 'columns')} must list {N_VARS} names, found {_shown(columns)}")
        # The rows the scale was taken from, as --scale-from-train-rows takes them: a spread needs two.
        if not isinstance(scale_rows, list) or len(scale_rows) != 2 or not all(map(_is_whole, scale_rows)) or \
                not 0 <= scale_rows[0] <= scale_rows[1] - 2:
            fail(f"{_at('series', 'scale_rows')} must be two row numbers A, B with 0 <= A and A + 2 <= B, "
                 f"found {_shown(scale_rows)}")
        if not isinstance(fingerprint, str) or len(fingerprint) != 16 or \
                not all(c in "0123456789abcdef" for c in fingerprint):
            fail(f"{_at('series', 'fingerprint')} must be 16 hexadecimal digits, found {_shown(fingerprint)}")

    entries = field(data, "levels", report=damaged)
    if not isinstance(entries, list):
        damaged(f"{_at('levels')} must be a list of levels, found {_shown(entries)}")
    if not entries:
        damaged(f"{_at('levels')} lists no level")
    half_widths: dict[float, np.ndarray] = {}
    for i, entry in enumerate(entries):
        if not isinstance(entry, dict):
            damaged(f"{_at('levels', i)} must be an object, found {_shown(entry)}")
        level, k, bounded, widths = (field(entry, key, "levels", i, report=damaged)
                                     for key in ("level", "rank", "bounded", "half_width"))
        if not _is_number(level) or not 0 < level < 1:
            damaged(f"{_at('levels', i, 'level')} must be a number strictly between 0 and 1, found {_shown(level)}")
        level = float(level)
        if level in half_widths:
            damaged(f"{_at('levels')} holds the level {level!r} twice")
        if not _is_whole(k):
            damaged(f"{_at('levels', i, 'rank')} must be a whole number, found {_shown(k)}")
        if not isinstance(bounded, bool):
            damaged(f"{_at('levels', i, 'bounded')} must be true or false, found {_shown(bounded)}")
        if not bounded:
            if widths is not None:
                damaged(f"{_at('levels', i, 'half_width')} must be null for an unbounded level, "
                        f"found {_shown(widths)}")
            q = np.full((PRED_LEN, N_VARS), np.inf)
        else:
            q = _half_widths(widths, lambda *where: _at("levels", i, "half_width", *where), damaged)
        # rank and bounded follow from the level and the windows; a file where they do not would
        # give a note that claims the wrong number of windows.
        if k != rank(windows, level):
            damaged(f"{_at('levels', i, 'rank')} must be {rank(windows, level)} for level {level!r} of "
                    f"{windows} windows, found {_shown(k)}")
        if bounded and k > windows:
            damaged(f"{_at('levels', i, 'bounded')} is true, but level {level!r} needs at least "
                    f"{windows_needed(level)} calibration windows and the file has {windows}")
        if not bounded and k <= windows:
            damaged(f"{_at('levels', i, 'bounded')} is false, but {windows} windows give level {level!r} a finite "
                    f"bound ({windows_needed(level)} are needed)")
        half_widths[level] = q
    return Calibration(path, windows, series, half_widths)


def _half_widths(widths: object, at: Callable[..., str], damaged: Callable[[str], NoReturn]) -> np.ndarray:
    """[96][7] finite non-negative numbers from the lists of a bounded level."""
    if not isinstance(widths, list) or len(widths) != PRED_LEN:
        damaged(f"{at()} must be a list of {PRED_LEN} steps, found {_shown(widths)}")
    values = np.empty((PRED_LEN, N_VARS))
    for t, step in enumerate(widths):
        if not isinstance(step, list) or len(step) != N_VARS:
            damaged(f"{at(t)} must be a list of {N_VARS} numbers, found {_shown(step)}")
        for v, x in enumerate(step):
            try:
                value = float(x) if _is_number(x) else math.nan
            except OverflowError:  # an integer beyond float range
                value = math.inf
            if not (math.isfinite(value) and value >= 0):
                damaged(f"{at(t, v)} must be a finite number of at least 0, found {_shown(x)}")
            values[t, v] = value
    return values


class _Huge(float):
    """An integer past Python's limit on the digits it converts: infinite, refused where it is read."""

    def __new__(cls, text: str) -> "_Huge":
        huge = super().__new__(cls, "-inf" if text.startswith("-") else "inf")
        huge.digits = len(text.lstrip("-"))
        return huge


def _json_int(text: str) -> int | float:
    try:
        return int(text)
    except ValueError:
        return _Huge(text)


def _is_number(x: object) -> bool:
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def _is_whole(x: object) -> bool:
    return isinstance(x, int) and not isinstance(x, bool)


def _at(key: str, *where: str | int) -> str:
    """Where a field lies in the file, e.g. "levels"[0]["half_width"][3][2]."""
    return json.dumps(key) + "".join(f"[{x}]" if isinstance(x, int) else f"[{json.dumps(x)}]" for x in where)


def _shown(x: object) -> str:
    """A value found in the file, short: containers by their kind and length (a short list of plain
    values as it is), long numbers by their digits."""
    if isinstance(x, dict):
        return "an object"
    if isinstance(x, list):
        if len(x) <= 4 and not any(isinstance(y, (list, dict, _Huge)) for y in x):
            text = "[" + ", ".join(map(_shown, x)) + "]"
            if len(text) <= 40:
                return text
        return f"a list of {len(x)} items"
    if isinstance(x, _Huge):
        return f"a number of {x.digits} digits"
    if _is_whole(x) and abs(x) >= 10 ** 20:
        return f"a number of {len(str(abs(x)))} digits"
    text = json.dumps(x) if x is None or isinstance(x, (bool, str)) else repr(x)
    return text if len(text) <= 40 else text[:37] + "..."


def outward(values: np.ndarray, down: bool) -> np.ndarray:
    """float64 values as float32, rounded down (or up) so that the bound never moves inwards."""
    as32 = values.astype(np.float32)
    wrong = as32 > values if down else as32 < values
    return np.where(wrong, np.nextafter(as32, np.float32(-np.inf if down else np.inf)), as32).astype("<f4")


def bounds(forecast: np.ndarray, half_width: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    f = forecast.astype(np.float64)
    return outward(f - half_width, down=True), outward(f + half_width, down=False)


def unbounded_note(cal: Calibration, level: float) -> str:
    return (f"note: level {level:g} needs at least {windows_needed(level)} calibration windows; "
            f"{cal.path} has {cal.windows}, "
            "so its bounds are infinite")


def rolling_bounds(before_errors: np.ndarray, forecast: np.ndarray, truth: np.ndarray, recent: int,
                   level: float) -> tuple[np.ndarray, np.ndarray]:
    """Bounds of window i from the latest `recent` errors complete at its origin: windows are
    consecutive at stride 1, so window j's truth is complete at window i's origin when j + 96 <= i."""
    errors = np.concatenate([before_errors, np.abs(forecast.astype(np.float64) - truth.astype(np.float64))])
    k = rank(recent, level)
    lower = np.empty(forecast.shape, "<f4")
    upper = np.empty(forecast.shape, "<f4")
    for i in range(len(forecast)):
        end = len(before_errors) + max(0, i - PRED_LEN + 1)
        known = errors[end - recent:end]
        q = np.full(forecast.shape[1:], np.inf) if k > recent else np.partition(known, k - 1, axis=0)[k - 1]
        lower[i], upper[i] = (b[0] for b in bounds(forecast[i:i + 1], q))
    return lower, upper


def coverage_record(lower: np.ndarray, upper: np.ndarray, truth: np.ndarray, names: list[str],
                    std: np.ndarray | None, steps: list[int] | None) -> dict:
    t = truth.astype(np.float64)
    inside = (lower <= t) & (t <= upper)
    width = upper.astype(np.float64) - lower.astype(np.float64)
    cover_v, width_v = inside.mean(axis=(0, 1)), width.mean(axis=(0, 1))
    rec = {"coverage": float(inside.mean()), "mean_width": float(width_v.mean())}
    if std is not None:
        rec["mean_width_standardised"] = float((width_v / std).mean())
    rec["per_variable"] = {n: {"coverage": float(c), "mean_width": float(w)}
                           for n, c, w in zip(names, cover_v, width_v)}
    if steps is not None:
        rec["by_step"] = [{"step": k, "coverage": float(inside[:, k - 1].mean()),
                           "mean_width": float(width[:, k - 1].mean()),
                           "per_variable": {n: float(c) for n, c in zip(names, inside[:, k - 1].mean(axis=0))}}
                          for k in steps]
    return rec


def coverage_table(rec: dict, title: str) -> list[str]:
    names = list(rec["per_variable"])
    std = "mean_width_standardised" in rec
    lines = [title]
    rows = [["variable", "coverage", "mean width"]]
    for n in names:
        rows.append([n, f"{rec['per_variable'][n]['coverage']:.4f}", f"{rec['per_variable'][n]['mean_width']:.6f}"])
    rows.append(["all", f"{rec['coverage']:.4f}", f"{rec['mean_width']:.6f}"])
    lines += _layout(rows)
    if std:
        lines.append(f"mean width standardised by the train rows: {rec['mean_width_standardised']:.6f}")
    if "by_step" in rec:
        rows = [["step", "coverage", "mean width", *names]]
        for s in rec["by_step"]:
            rows.append([str(s["step"]), f"{s['coverage']:.4f}", f"{s['mean_width']:.6f}",
                         *(f"{s['per_variable'][n]:.4f}" for n in names)])
        lines += ["coverage by horizon step"] + _layout(rows)
    return lines


def _layout(rows: list[list[str]]) -> list[str]:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return ["  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
            for r in rows]


def _add_scale(p: argparse.ArgumentParser, what: str) -> None:
    p.add_argument("--csv", help=what)
    p.add_argument("--scale-from-train-rows", type=row_range, default=ett.TRAIN_ROWS, metavar="A:B",
                   help="CSV rows whose mean and standard deviation give the scale (default 0:8640)")


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m datatools.intervals", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True, metavar="calibrate|apply|coverage")
    c = sub.add_parser("calibrate", help="store the error quantiles of a calibration split")
    c.add_argument("--forecast", required=True, metavar="PATH", help="forecasts of the calibration split")
    c.add_argument("--truth", required=True, metavar="PATH", help="their truth")
    c.add_argument("--levels", default=DEFAULT_LEVELS, metavar="LIST",
                   help=f"levels strictly between 0 and 1 (default {DEFAULT_LEVELS})")
    c.add_argument("--recent", type=positive_int, metavar="N", help="only the last N windows of the files")
    _add_scale(c, "the series the windows were cut from, recorded so that no other series' forecasts use it")
    c.add_argument("--out", required=True, metavar="PATH", help="calibration file (JSON) to write")
    a = sub.add_parser("apply", help="write lower and upper bounds around forecasts")
    a.add_argument("--forecast", required=True, metavar="PATH")
    a.add_argument("--calibration", required=True, metavar="PATH")
    a.add_argument("--level", required=True, metavar="X", help="one of the calibration's levels")
    a.add_argument("--csv", help="the forecasts' series, checked against the calibration's")
    a.add_argument("--lower", required=True, metavar="PATH", help="lower bounds to write, n x 96 x 7 float32")
    a.add_argument("--upper", required=True, metavar="PATH", help="upper bounds to write, n x 96 x 7 float32")
    v = sub.add_parser("coverage", help="the share of true values inside the bounds, and their width")
    v.add_argument("--truth", required=True, metavar="PATH")
    v.add_argument("--lower", metavar="PATH", help="lower bounds (with --upper)")
    v.add_argument("--upper", metavar="PATH", help="upper bounds (with --lower)")
    v.add_argument("--forecast", metavar="PATH", help="forecasts (with --calibration), instead of the bounds")
    v.add_argument("--calibration", metavar="PATH")
    v.add_argument("--levels", metavar="LIST",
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
    args = p.parse_args(argv)

    if args.command == "calibrate":
        levels = parse_levels(args.levels)
        inputs = [args.forecast, args.truth] + ([args.csv] if args.csv else [])
        atomic_write.refuse_inputs([args.out], inputs)
        made = calibrate(args.forecast, args.truth, levels, args.csv, args.scale_from_train_rows, args.recent)
        data = (json.dumps(made, indent=1) + "\n").encode()
        atomic_write.write_all([(args.out, lambda f: f.write(data))])
        for entry in made["levels"]:
            if not entry["bounded"]:
                print(f"note: level {entry['level']:g} needs at least {windows_needed(entry['level'])} "
                      f"calibration windows; with "
                      f"{made['windows']} its bounds are infinite", file=sys.stderr)
        print(f"levels {', '.join(f'{x:g}' for x in sorted(levels))} calibrated on {made['windows']} windows, "
              f"written to {args.out}", file=sys.stderr)
        return 0

    if args.command == "apply":
        level = parse_levels(args.level, "--level")[0] if "," not in args.level else None
        if level is None:
            raise ToolError(f"--level {args.level}: one level is needed")
        inputs = [args.forecast, args.calibration] + ([args.csv] if args.csv else [])
        atomic_write.refuse_inputs([args.lower, args.upper], inputs)
        cal = read_calibration(args.calibration)
        q = cal.half_width(level)
        cal.check_series(args.csv)
        forecast = floatfile.read_forecasts(args.forecast)
        checks.check_finite(args.forecast, forecast)
        lower, upper = bounds(forecast, q)
        atomic_write.write_all([(args.lower, floatfile.batch_writer(lower)),
                                (args.upper, floatfile.batch_writer(upper))])
        if not np.isfinite(q).all():
            print(unbounded_note(cal, level), file=sys.stderr)
        print(f"{len(forecast)} forecasts: bounds of level {level:g} written to {args.lower} and {args.upper}",
              file=sys.stderr)
        return 0

    by_bounds = args.lower is not None or args.upper is not None
    rolling = args.rolling is not None
    by_cal = args.calibration is not None or (args.forecast is not None and not rolling)
    before = (args.before_forecast, args.before_truth)
    if by_bounds + by_cal + rolling != 1 or (by_bounds and None in (args.lower, args.upper)) or \
            (by_cal and None in (args.forecast, args.calibration)) or \
            (rolling and None in (args.forecast, *before)):
        p.error("coverage needs --lower and --upper, --forecast and --calibration, or --forecast, --rolling, "
                "--before-forecast and --before-truth")
    if not rolling and before != (None, None):
        p.error("--before-forecast and --before-truth need --rolling")
    if args.levels is not None and by_bounds:
        p.error("--levels needs --calibration or --rolling")
    if args.steps is not None and not args.by_step:
        p.error("--steps needs --by-step")
    truth = floatfile.read_forecasts(args.truth)
    checks.check_finite(args.truth, truth)
    names = [f"variable {i}" for i in range(N_VARS)]
    std = None
    if args.csv is not None:
        series = ett.read_series(args.csv)
        _, std = ett.train_scale(series.values, args.scale_from_train_rows)
        checks.check_scale(args.csv, series.columns, std, args.scale_from_train_rows)
        names = series.columns
    sets: list[tuple[float | None, np.ndarray, np.ndarray]] = []
    notes = []
    if by_bounds:
        lower, upper = floatfile.read_forecasts(args.lower), floatfile.read_forecasts(args.upper)
        checks.same_counts([(args.truth, truth), (args.lower, lower), (args.upper, upper)])
        for path, b in [(args.lower, lower), (args.upper, upper)]:
            bad = np.argwhere(np.isnan(b))
            if len(bad):
                w, t, i = (int(x) for x in bad[0])
                raise ToolError(f"{path}: {len(bad)} values are not numbers, the first at window {w}, step {t}, "
                                f"variable {i}")
        crossed = np.argwhere(lower > upper)
        if len(crossed):
            w, t, i = (int(x) for x in crossed[0])
            raise ToolError(f"{args.lower} lies above {args.upper} at {len(crossed)} values, the first at window {w}, "
                            f"step {t}, variable {i}")
        sets.append((None, lower, upper))
    elif rolling:
        levels = parse_levels(args.levels or DEFAULT_LEVELS)
        forecast = floatfile.read_forecasts(args.forecast)
        before_forecast, before_truth = (floatfile.read_forecasts(path) for path in before)
        checks.same_counts([(args.truth, truth), (args.forecast, forecast)])
        checks.same_counts([(args.before_forecast, before_forecast), (args.before_truth, before_truth)])
        for path, batch in [(args.forecast, forecast), (args.before_forecast, before_forecast),
                            (args.before_truth, before_truth)]:
            checks.check_finite(path, batch)
        if args.rolling > len(before_forecast):
            raise ToolError(f"--rolling {args.rolling}: {args.before_forecast} holds only {len(before_forecast)} "
                            "windows")
        before_errors = np.abs(before_forecast.astype(np.float64) - before_truth.astype(np.float64))
        for level in levels:
            sets.append((level, *rolling_bounds(before_errors, forecast, truth, args.rolling, level)))
            if rank(args.rolling, level) > args.rolling:
                notes.append(f"note: level {level:g} needs at least {windows_needed(level)} calibration windows; "
                             f"with --rolling {args.rolling} its bounds are infinite")
    else:
        cal = read_calibration(args.calibration)
        levels = list(cal.half_widths) if args.levels is None else parse_levels(args.levels)
        half_widths = [cal.half_width(level) for level in levels]
        cal.check_series(args.csv)
        forecast = floatfile.read_forecasts(args.forecast)
        checks.same_counts([(args.truth, truth), (args.forecast, forecast)])
        checks.check_finite(args.forecast, forecast)
        for level, q in zip(levels, half_widths):
            sets.append((level, *bounds(forecast, q)))
            if not np.isfinite(q).all():
                notes.append(unbounded_note(cal, level))
    steps = None if not args.by_step else args.steps or list(range(1, PRED_LEN + 1))
    records = [{"level": level, **coverage_record(lo, hi, truth, names, std, steps)} for level, lo, hi in sets]
    for note in notes:
        print(note, file=sys.stderr)
    if args.json:
        print(json.dumps({"windows": len(truth), "intervals": records}, indent=2))
    else:
        lines = []
        for rec in records:
            if rec["level"] is None:
                title = f"bounds {args.lower} and {args.upper}"
            elif rolling:
                title = f"level {rec['level']:g}, recalibrated on the latest {args.rolling} complete windows"
            else:
                title = f"level {rec['level']:g} of {args.calibration}"
            lines += ([""] if lines else []) + coverage_table(rec, title)
        lines.append(f"({len(truth)} windows)")
        print("\n".join(lines))
    return 0


if __name__ == "__main__":
    cli.run(main)
