"""The calibration file intervals calibrate writes and apply, coverage and plot read: JSON with the
half-widths of every level per horizon step (H of them, the forecasts' horizon, 1 to 96) and variable
(K of them), and the series it was made on:
its CSV, columns, the rows of its scale and, when known, the rows its windows forecast. Files made
before those rows were recorded still load.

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
from morv_patchtst.core import atomic_write, checks, forecast_record
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import N_VARS, PRED_LEN, SEQ_LEN
from morv_patchtst.series import ett
from morv_patchtst.series.choice import SeriesChoice, WindowRequest, read_csv_series
from morv_patchtst.series.matched_batch import read_matched

Rows = tuple[int, int]

KIND = "morv-patchtst split conformal calibration"


@dataclass
class SeriesMark:
    """What a calibration records of its series: the scale identifies the data."""
    csv: str
    columns: list[str]
    scale_rows: Rows
    fingerprint: str
    forecast_rows: Rows | None = None  # the rows the calibration windows forecast, when known
    windows: str | None = None  # the choice that made them, e.g. "val split (forecast rows 8640:11520)"

    def as_json(self) -> dict:
        made = {"csv": self.csv, "columns": self.columns, "scale_rows": list(self.scale_rows),
                "fingerprint": self.fingerprint}
        if self.forecast_rows is not None:
            made.update(forecast_rows=list(self.forecast_rows), windows=self.windows)
        return made


def series_mark(csv: str, scale_rows: Rows, series: object | None = None) -> SeriesMark:
    series = read_csv_series(csv) if series is None else series
    mean, std = ett.train_scale(series.values, scale_rows)
    digest = hashlib.sha256(np.concatenate([mean, std]).astype("<f8").tobytes()).hexdigest()[:16]
    return SeriesMark(os.path.basename(csv), list(series.columns), scale_rows, digest)


def window_starts(choice: SeriesChoice, series: object) -> np.ndarray | None:
    """The first rows of the windows the choice names (from its record or its options), or None."""
    if choice.record is not None:
        return choice.record.first_start + np.arange(choice.record.windows)
    return choice.request.choose(series).starts if choice.request.given else None


def forecast_rows(starts: np.ndarray, steps: int = PRED_LEN) -> Rows:
    """The rows stride-1 windows starting at starts forecast over steps steps, end exclusive."""
    return int(starts[0]) + SEQ_LEN, int(starts[-1]) + SEQ_LEN + steps


def calibrate_files(forecast_path: str, truth_path: str, levels: list[float], csv: str | None,
                    scale_rows: Rows | None, recent: int | None, choice: SeriesChoice | None = None,
                    horizon: int | None = None) -> dict:
    """The content of the calibration file of the forecasts against their truth (the last recent windows).
    A choice (from the options or a split record) replaces csv and scale_rows and gives the rows the
    windows forecast; without a series the files hold 7 variables. horizon: the forecasts' steps (None: as
    floatfile.forecast_steps finds them), recorded as the calibration's."""
    choice = choice or SeriesChoice(csv, WindowRequest(), scale_rows)
    series = None
    if choice.csv is not None:
        series = choice.read_series()
        choice.check_series(series)
    batch = read_matched(forecast_path, truth_path, variables=N_VARS if series is None else len(series.columns),
                         horizon=horizon)
    starts = None if series is None else window_starts(choice, series)
    if starts is not None:
        label = choice.record.label if choice.record is not None else choice.request.choose(series).label
        checks.matches_choice(forecast_path, len(batch), "forecasts", label, choice.csv, len(starts))
    batch.check_finite()
    forecast, truth = batch.forecast, batch.truth
    if recent is not None:
        if recent > len(forecast):
            raise ToolError(f"--recent {recent}: {forecast_path} holds only {len(forecast)} windows")
        forecast, truth = forecast[-recent:], truth[-recent:]
        starts = None if starts is None else starts[-recent:]
    errors = absolute_errors(forecast, truth)
    n = len(errors)
    made = []
    for level in sorted(levels):
        q = quantiles(errors, level)
        bounded = bool(np.isfinite(q).all())
        made.append({"level": level, "rank": rank(n, level), "bounded": bounded,
                     "half_width": q.tolist() if bounded else None})
    mark = None
    if series is not None:
        mark = series_mark(choice.csv, choice.scale_of(series), series)
        if starts is not None:
            mark.forecast_rows = forecast_rows(starts, batch.horizon)
            mark.windows = choice.record.label if choice.record is not None else choice.request.choose(series).label
    return {"kind": KIND, "horizon": batch.horizon, "variables": forecast.shape[2], "windows": n,
            "series": None if mark is None else mark.as_json(), "levels": made}


def write_calibration(path: str, made: dict) -> None:
    data = (json.dumps(made, indent=1) + "\n").encode()
    atomic_write.write_all([(path, lambda f: f.write(data))])


@dataclass
class Calibration:
    path: str
    windows: int
    series: dict | None
    half_widths: dict[float, np.ndarray]  # level -> [H][K], infinite where unbounded
    variables: int = N_VARS
    horizon: int = PRED_LEN

    @property
    def scale_rows(self) -> Rows | None:
        return None if self.series is None else tuple(self.series["scale_rows"])

    @property
    def forecast_rows(self) -> Rows | None:
        rows = None if self.series is None else self.series.get("forecast_rows")
        return None if rows is None else tuple(rows)

    def half_width(self, level: float) -> np.ndarray:
        if level not in self.half_widths:
            held = ", ".join(f"{x:g}" for x in self.half_widths)
            raise ToolError(f"--level {level:g}: {self.path} holds the levels {held}")
        return self.half_widths[level]

    def check_horizon(self, path: str, steps: int, given: bool = False) -> None:
        """Forecasts of the file at path, read as steps steps (given: by --horizon), must be of the
        calibration's horizon: its half-widths are per step."""
        if steps == self.horizon:
            return
        how = "" if given or forecast_record.horizon(path) is not None else \
            f" (--horizon {self.horizon} reads a file of {self.horizon}-step forecasts that has no record beside it)"
        raise ToolError(f"{self.path} is for a horizon of {self.horizon} steps; the forecasts of {path} have "
                        f"{steps}{how}")

    def check_scale_rows(self, choice: SeriesChoice) -> None:
        """Scale rows given (by --scale-from-train-rows or a split record) must be the calibration's."""
        rows, made = choice.scale_rows, self.scale_rows
        if rows is None or made is None or tuple(rows) == made:
            return
        given = (f"the scale rows {rows[0]}:{rows[1]} of {choice.record_path}" if choice.record is not None
                 else f"--scale-from-train-rows {rows[0]}:{rows[1]}")
        raise ToolError(f"{given} contradict {self.path}, calibrated on the scale of rows {made[0]}:{made[1]}")

    def check_series(self, csv: str | None, series: object | None = None) -> None:
        """Refuse forecasts of another series than the calibration's (when it names one)."""
        if series is not None and len(series.columns) != self.variables:
            raise ToolError(f"{self.path} is for {self.variables} variables; {csv} has {len(series.columns)}")
        if self.series is None:
            return
        made = self.series
        if csv is None:
            raise ToolError(f"{self.path} was calibrated on {made['csv']}: give the forecasts' series with --csv "
                            "(or --split-record) so that it can be checked")
        mark = series_mark(csv, tuple(made["scale_rows"]), series)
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
    """The content of a calibration file as calibrate_files writes it, or a ToolError naming the file and
    the first field that is wrong: a hand-edited file must not reach the arithmetic."""
    faults = _Faults(path)
    windows = _check_shape(faults, data)
    series = faults.field(data, "series")
    variables = data["variables"]
    if series is not None:
        _check_series(faults, series, variables)
    horizon = data["horizon"]
    half_widths = _check_levels(faults, faults.field(data, "levels", report=faults.damaged), windows, variables,
                                horizon)
    return Calibration(path, windows, series, half_widths, variables, horizon)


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
    if not 1 <= shape["horizon"] <= PRED_LEN:
        faults.fail(f"{_at('horizon')} must be a whole number of steps from 1 to {PRED_LEN}, "
                    f"found {_shown(shape['horizon'])}")
    if shape["variables"] < 1:
        faults.fail(f"{_at('variables')} must be a whole number of at least 1, found {_shown(shape['variables'])}")
    windows = faults.field(data, "windows")
    if not _is_whole(windows) or windows < 1:
        faults.fail(f"{_at('windows')} must be a whole number of at least 1, found {_shown(windows)}")
    return windows


def _check_series(faults: _Faults, series: object, variables: int) -> None:
    if not isinstance(series, dict):
        faults.fail(f'{_at("series")} must be null or an object with "csv", "columns", "scale_rows" and '
                    f'"fingerprint", found {_shown(series)}')
    csv, columns, scale_rows, fingerprint = (faults.field(series, key, "series")
                                             for key in ("csv", "columns", "scale_rows", "fingerprint"))
    if not isinstance(csv, str) or not csv:
        faults.fail(f"{_at('series', 'csv')} must be the name of a CSV file, found {_shown(csv)}")
    if not isinstance(columns, list) or len(columns) != variables or not all(isinstance(c, str) for c in columns):
        faults.fail(f"{_at('series', 'columns')} must list {variables} names, found {_shown(columns)}")
    # The rows the scale was taken from, as --scale-from-train-rows takes them: a spread needs two.
    if not isinstance(scale_rows, list) or len(scale_rows) != 2 or not all(map(_is_whole, scale_rows)) or \
            not 0 <= scale_rows[0] <= scale_rows[1] - 2:
        faults.fail(f"{_at('series', 'scale_rows')} must be two row numbers A, B with 0 <= A and A + 2 <= B, "
                    f"found {_shown(scale_rows)}")
    if not isinstance(fingerprint, str) or len(fingerprint) != 16 or \
            not all(c in "0123456789abcdef" for c in fingerprint):
        faults.fail(f"{_at('series', 'fingerprint')} must be 16 hexadecimal digits, found {_shown(fingerprint)}")
    # Recorded since calibrations name the rows they were made on; older files have neither.
    rows = series.get("forecast_rows")
    if rows is not None and (not isinstance(rows, list) or len(rows) != 2 or not all(map(_is_whole, rows))
                             or not 0 <= rows[0] < rows[1]):
        faults.fail(f"{_at('series', 'forecast_rows')} must be two row numbers A, B with 0 <= A < B, "
                    f"found {_shown(rows)}")
    if rows is not None and not isinstance(series.get("windows"), str):
        faults.fail(f"{_at('series', 'windows')} must name the windows the rows are from, "
                    f"found {_shown(series.get('windows'))}")


def _check_levels(faults: _Faults, entries: object, windows: int, variables: int,
                  horizon: int) -> dict[float, np.ndarray]:
    """level -> half-widths [H][K] (infinite where unbounded) of the file's levels."""
    if not isinstance(entries, list):
        faults.damaged(f"{_at('levels')} must be a list of levels, found {_shown(entries)}")
    if not entries:
        faults.damaged(f"{_at('levels')} lists no level")
    half_widths: dict[float, np.ndarray] = {}
    for i, entry in enumerate(entries):
        level, q = _check_level(faults, entry, i, windows, variables, horizon, half_widths)
        half_widths[level] = q
    return half_widths


def _check_level(faults: _Faults, entry: object, i: int, windows: int, variables: int, horizon: int,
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
        q = np.full((horizon, variables), np.inf)
    else:
        q = _half_widths(widths, variables, horizon, lambda *where: _at("levels", i, "half_width", *where),
                         damaged)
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


def _half_widths(widths: object, variables: int, horizon: int, at: Callable[..., str],
                 damaged: Callable[[str], NoReturn]) -> np.ndarray:
    """[H][K] finite non-negative numbers from the lists of a bounded level."""
    if not isinstance(widths, list) or len(widths) != horizon:
        damaged(f"{at()} must be a list of {horizon} steps, found {_shown(widths)}")
    values = np.empty((horizon, variables))
    for t, step in enumerate(widths):
        if not isinstance(step, list) or len(step) != variables:
            damaged(f"{at(t)} must be a list of {variables} numbers, found {_shown(step)}")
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
