"""The calibration file intervals calibrate writes and apply, coverage and plot read: JSON with the
half-widths of every level per horizon step and variable, and the series it was made on.

A file is checked whole where it is read, so that a hand-edited one ends in an error naming the
file and the first field that is wrong, never in the arithmetic."""

from __future__ import annotations

import hashlib
import json
import math
import os
from dataclasses import dataclass
from typing import Callable, NoReturn

import numpy as np

from morv_patchtst.conformal import absolute_errors, quantiles, rank, too_few_windows, windows_needed
from morv_patchtst.core import atomic_write
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import N_VARS, PRED_LEN
from morv_patchtst.series import ett
from morv_patchtst.series.matched_batch import read_matched

KIND = "morv-patchtst split conformal calibration"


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
    """The content of the calibration file of the forecasts against their truth (the last recent windows)."""
    batch = read_matched(forecast_path, truth_path)
    batch.check_finite()
    forecast, truth = batch.forecast, batch.truth
    if recent is not None:
        if recent > len(forecast):
            raise ToolError(f"--recent {recent}: {forecast_path} holds only {len(forecast)} windows")
        forecast, truth = forecast[-recent:], truth[-recent:]
    errors = absolute_errors(forecast, truth)
    n = len(errors)
    made = []
    for level in sorted(levels):
        q = quantiles(errors, level)
        bounded = bool(np.isfinite(q).all())
        made.append({"level": level, "rank": rank(n, level), "bounded": bounded,
                     "half_width": q.tolist() if bounded else None})
    return {"kind": KIND, "horizon": PRED_LEN, "variables": N_VARS, "windows": n,
            "series": None if csv is None else series_mark(csv, scale_rows).as_json(), "levels": made}


def write_calibration(path: str, made: dict) -> None:
    data = (json.dumps(made, indent=1) + "\n").encode()
    atomic_write.write_all([(path, lambda f: f.write(data))])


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


def unbounded_note(cal: Calibration, level: float) -> str:
    return f"note: {too_few_windows(level)}; {cal.path} has {cal.windows}, so its bounds are infinite"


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
    faults = _Faults(path)
    windows = _check_shape(faults, data)
    series = faults.field(data, "series")
    if series is not None:
        _check_series(faults, series)
    half_widths = _check_levels(faults, faults.field(data, "levels", report=faults.damaged), windows)
    return Calibration(path, windows, series, half_widths)


class _Faults:
    """The errors found in one file, each naming it."""

    def __init__(self, path: str):
        self.path = path

    def fail(self, message: str) -> NoReturn:
        raise ToolError(f"{self.path}: {message}")

    def damaged(self, message: str) -> NoReturn:
        self.fail(f"a calibration file whose levels are damaged: {message}")

    def field(self, obj: dict, key: str, *where: str | int, report: Callable[[str], NoReturn] | None = None) -> object:
        if key not in obj:
            report = report or self.fail
            report(f"{_at(*where)} has no {json.dumps(key)}" if where else f"the file has no {json.dumps(key)}")
        return obj[key]


def _check_shape(faults: _Faults, data: object) -> int:
    """The kind, horizon and variables of the file checked; its number of windows."""
    if not isinstance(data, dict) or data.get("kind") != KIND:
        faults.fail("not a calibration file made by morv_patchtst.intervals calibrate")
    shape = {key: faults.field(data, key) for key in ("horizon", "variables")}
    for key, value in shape.items():
        if not _is_whole(value):
            faults.fail(f"{_at(key)} must be a whole number, found {_shown(value)}")
    if shape != {"horizon": PRED_LEN, "variables": N_VARS}:
        raise ToolError(f"{faults.path} is for a horizon of {_shown(shape['horizon'])} steps of "
                        f"{_shown(shape['variables'])} variables; the forecasts have {PRED_LEN} steps of {N_VARS}")
    windows = faults.field(data, "windows")
    if not _is_whole(windows) or windows < 1:
        faults.fail(f"{_at('windows')} must be a whole number of at least 1, found {_shown(windows)}")
    return windows


def _check_series(faults: _Faults, series: object) -> None:
    if not isinstance(series, dict):
        faults.fail(f'{_at("series")} must be null or an object with "csv", "columns", "scale_rows" and '
                    f'"fingerprint", found {_shown(series)}')
    csv, columns, scale_rows, fingerprint = (faults.field(series, key, "series")
                                             for key in ("csv", "columns", "scale_rows", "fingerprint"))
    if not isinstance(csv, str) or not csv:
        faults.fail(f"{_at('series', 'csv')} must be the name of a CSV file, found {_shown(csv)}")
    if not isinstance(columns, list) or len(columns) != N_VARS or not all(isinstance(c, str) for c in columns):
        faults.fail(f"{_at('series', 'columns')} must list {N_VARS} names, found {_shown(columns)}")
    # The rows the scale was taken from, as --scale-from-train-rows takes them: a spread needs two.
    if not isinstance(scale_rows, list) or len(scale_rows) != 2 or not all(map(_is_whole, scale_rows)) or \
            not 0 <= scale_rows[0] <= scale_rows[1] - 2:
        faults.fail(f"{_at('series', 'scale_rows')} must be two row numbers A, B with 0 <= A and A + 2 <= B, "
                    f"found {_shown(scale_rows)}")
    if not isinstance(fingerprint, str) or len(fingerprint) != 16 or \
            not all(c in "0123456789abcdef" for c in fingerprint):
        faults.fail(f"{_at('series', 'fingerprint')} must be 16 hexadecimal digits, found {_shown(fingerprint)}")


def _check_levels(faults: _Faults, entries: object, windows: int) -> dict[float, np.ndarray]:
    """level -> half-widths [96][7] (infinite where unbounded) of the file's levels."""
    if not isinstance(entries, list):
        faults.damaged(f"{_at('levels')} must be a list of levels, found {_shown(entries)}")
    if not entries:
        faults.damaged(f"{_at('levels')} lists no level")
    half_widths: dict[float, np.ndarray] = {}
    for i, entry in enumerate(entries):
        level, q = _check_level(faults, entry, i, windows, half_widths)
        half_widths[level] = q
    return half_widths


def _check_level(faults: _Faults, entry: object, i: int, windows: int,
                 earlier: dict[float, np.ndarray]) -> tuple[float, np.ndarray]:
    """Entry i of the levels: its level and half-widths, consistent with the windows."""
    damaged = faults.damaged
    if not isinstance(entry, dict):
        damaged(f"{_at('levels', i)} must be an object, found {_shown(entry)}")
    level, k, bounded, widths = (faults.field(entry, key, "levels", i, report=damaged)
                                 for key in ("level", "rank", "bounded", "half_width"))
    if not _is_number(level) or not 0 < level < 1:
        damaged(f"{_at('levels', i, 'level')} must be a number strictly between 0 and 1, found {_shown(level)}")
    level = float(level)
    if level in earlier:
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
    return level, q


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
