"""Reading ETT-style CSV series and cutting them into model windows.

A series CSV has a header, a date column and seven value columns. The dates
(YYYY-MM-DD HH:MM:SS) increase by the same step from row to row, hourly in the
ETT files; the values are plain ASCII decimals. Windows are 336 input steps
followed (where the future is known) by 96 truth steps.
"""

from __future__ import annotations

import csv
import math
import re
from dataclasses import dataclass, field
from datetime import datetime, timedelta

import numpy as np

from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import N_VARS, PRED_LEN, SEQ_LEN

# Standard split of the hourly ETT series (rows, end exclusive). Validation and
# test input windows may start SEQ_LEN rows before their range.
SPLITS = {
    "train": (0, 8640),
    "val": (8640, 11520),
    "test": (11520, 14400),
}
TRAIN_ROWS = SPLITS["train"]

# Smallest magnitude that rounds to infinity in float32: 2^128 minus half a unit in the last place.
FLOAT32_OVERFLOW = 2.0**128 - 2.0**103

DATE_FORMAT = "%Y-%m-%d %H:%M:%S"
# ASCII only: strptime and float() also take other scripts' digits, float() "1_000" and "inf".
_DATE = re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}", re.ASCII)
_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", re.ASCII)


@dataclass
class Series:
    dates: list[str]
    values: np.ndarray  # [rows][7] float32
    columns: list[str]
    lines: list[int] = field(default_factory=list)  # file line of each row, for messages
    step: timedelta | None = None  # between consecutive dates; None for fewer than 2 rows


def _is_number(text: str) -> bool:
    """A plain ASCII decimal, with an optional exponent; spaces or tabs around it are allowed."""
    return _NUMBER.fullmatch(text.strip(" \t")) is not None


def _is_infinity_or_nan(text: str) -> bool:
    try:
        return not math.isfinite(float(text))
    except ValueError:
        return False


def parse_date(text: str) -> datetime | None:
    """The date of a YYYY-MM-DD HH:MM:SS text in ASCII digits, or None."""
    if not _DATE.fullmatch(text):
        return None
    try:
        return datetime.strptime(text, DATE_FORMAT)
    except ValueError:
        return None  # e.g. month 13 or 25 o'clock


class _DateSteps:
    """Checks each row's date as it is read: valid, and one step after the row before.

    The step is the file's own, taken from its first two rows.
    """

    def __init__(self, path: str):
        self.path = path
        self.step: timedelta | None = None
        self.first_lines: list[int] = []
        self.before: tuple[datetime, str, int] | None = None  # date, text, line of the row before

    def add(self, text: str, line: int) -> None:
        when = parse_date(text)
        if when is None:
            raise ToolError(f"{self.path}: line {line}: date {text!r} is not a valid date "
                            "of the form YYYY-MM-DD HH:MM:SS")
        if len(self.first_lines) < 2:
            self.first_lines.append(line)
        if self.before is not None:
            then, then_text, then_line = self.before
            gap = when - then
            where = f"{self.path}: line {line}: {text} follows {then_text} (line {then_line})"
            if self.step is None:
                if gap <= timedelta(0):
                    raise ToolError(f"{where}; the dates must increase")
                self.step = gap
            elif gap != self.step:
                first, second = self.first_lines
                raise ToolError(f"{where}, expected a step of {self.step} as between lines {first} and {second}")
        self.before = (when, text, line)


def read_series(path: str) -> Series:
    """Read a CSV series; blank lines are skipped, every other line must be complete."""
    header: list[str] | None = None
    dates: list[str] = []
    rows: list[list[float]] = []
    lines: list[int] = []
    steps = _DateSteps(path)
    try:
        # utf-8-sig: spreadsheet exports often start with a byte-order mark.
        with open(path, newline="", encoding="utf-8-sig") as f:
            reader = csv.reader(f)
            for row in reader:
                line = reader.line_num
                if not row:
                    continue
                if header is None:
                    if len(row) != N_VARS + 1:
                        raise ToolError(f"{path}: line {line}: header has {len(row)} columns, "
                                        f"expected {N_VARS + 1} (a date and {N_VARS} values)")
                    if all(_is_number(c) for c in row[1:]):
                        raise ToolError(f"{path}: line {line}: expected a header (a date column and "
                                        f"{N_VARS} variable names), found numbers")
                    header = [c.strip() for c in row]
                    if len(set(header[1:])) != N_VARS:
                        raise ToolError(f"{path}: line {line}: the variable names {', '.join(header[1:])} "
                                        "are not all different")
                    continue
                if len(row) != N_VARS + 1:
                    raise ToolError(f"{path}: line {line} has {len(row)} columns, expected {N_VARS + 1}")
                steps.add(row[0].strip(), line)
                parsed = []
                for name, text in zip(header[1:], row[1:]):
                    if not _is_number(text):
                        what = "not a finite float32 number" if _is_infinity_or_nan(text) else "not a decimal number"
                        raise ToolError(f"{path}: line {line}: value {text!r} in column {name} is {what}")
                    value = float(text)
                    # Windows carry float32: anything from FLOAT32_OVERFLOW up would round to infinity.
                    if not abs(value) < FLOAT32_OVERFLOW:
                        raise ToolError(f"{path}: line {line}: value {text!r} in column {name} "
                                        "is not a finite float32 number")
                    parsed.append(value)
                dates.append(row[0].strip())
                rows.append(parsed)
                lines.append(line)
    except OSError as e:
        raise ToolError(f"{path}: {e.strerror}") from e
    except UnicodeDecodeError as e:
        raise ToolError(f"{path}: not a UTF-8 text file") from e
    except csv.Error as e:
        raise ToolError(f"{path}: line {reader.line_num}: {e}") from e
    if header is None:
        raise ToolError(f"{path}: empty file")
    values = np.array(rows, dtype=np.float32).reshape(len(rows), N_VARS)
    return Series(dates=dates, values=values, columns=header[1:], lines=lines, step=steps.step)


def train_scale(values: np.ndarray, rows: tuple[int, int] = TRAIN_ROWS) -> tuple[np.ndarray, np.ndarray]:
    """Per-variable mean and population standard deviation of the train rows (the metric's scale)."""
    lo, hi = rows
    if not 0 <= lo < hi:
        raise ToolError(f"train rows {lo}:{hi} are not a range A:B with 0 <= A < B")
    if hi > len(values):
        raise ToolError(f"train rows {lo}:{hi} need {hi} rows; the series has {len(values)}")
    train = values[lo:hi].astype(np.float64)
    if len(train) < 2:
        raise ToolError(f"train rows {lo}:{hi}: at least 2 rows are needed for a spread")
    return train.mean(axis=0), train.std(axis=0)


def window_starts(n_rows: int, first_target: int, end_target: int, need_truth: bool = True) -> np.ndarray:
    """Start rows of every stride-1 window whose forecast lies in [first_target, end_target).

    Without need_truth, windows whose input ends inside the range are produced and the
    forecast may run past the known rows (a forecast of the unknown future).
    """
    first = max(first_target - SEQ_LEN, 0)
    end_target = min(end_target, n_rows)
    if need_truth:
        last = end_target - SEQ_LEN - PRED_LEN
    else:
        last = end_target - SEQ_LEN
    if last < first:
        return np.empty(0, dtype=np.int64)
    return np.arange(first, last + 1, dtype=np.int64)


def split_rows(split: str) -> tuple[int, int]:
    """Forecast rows of a standard split. Train windows keep their input inside the train rows too."""
    lo, hi = SPLITS[split]
    return (lo + SEQ_LEN, hi) if split == "train" else (lo, hi)


def split_starts(n_rows: int, split: str) -> np.ndarray:
    return window_starts(n_rows, *split_rows(split))


@dataclass
class WindowChoice:
    """The windows picked by a split, a range of forecast rows or the last N inputs."""
    starts: np.ndarray  # first input row of each window
    has_truth: bool  # every forecast row lies inside the series
    label: str  # for messages, e.g. "test split", "rows 400:500", "last 3 windows"

    def forecast_rows(self) -> np.ndarray:
        """[windows][96] row index of every forecast step; rows past the series are the future."""
        return self.starts[:, None] + SEQ_LEN + np.arange(PRED_LEN)[None, :]


def choose_windows(n_rows: int, *, split: str | None = None, rows: tuple[int, int] | None = None,
                   last: int | None = None) -> WindowChoice:
    """Resolve exactly one of split, rows (forecast rows A:B) or last (N) against a series length."""
    if sum(x is not None for x in (split, rows, last)) != 1:
        raise ValueError("choose exactly one of split, rows and last")
    if last is not None:
        if last < 1:
            raise ToolError(f"--last {last}: at least one window is needed")
        need = SEQ_LEN + last - 1
        if n_rows < need:
            what = "one window" if last == 1 else f"{last} windows"
            raise ToolError(f"too few rows for {what}: the series has {n_rows} rows, "
                            f"{what} need{'s' if last == 1 else ''} {need}")
        end = n_rows - SEQ_LEN + 1
        return WindowChoice(np.arange(end - last, end, dtype=np.int64), False, f"last {last} windows")

    if split is not None:
        lo, hi = split_rows(split)
        label = f"{split} split (forecast rows {lo}:{hi})"
    else:
        lo, hi = rows
        label = f"rows {lo}:{hi}"
    if n_rows < SEQ_LEN + PRED_LEN:
        raise ToolError(f"too few rows for one window: the series has {n_rows} rows, one window with "
                        f"its known future needs {SEQ_LEN + PRED_LEN} ({SEQ_LEN} input + {PRED_LEN} forecast)")
    if not 0 <= lo < hi:
        raise ToolError(f"{label}: not a range A:B with 0 <= A < B")
    if lo < SEQ_LEN:
        raise ToolError(f"{label}: the first forecast row must be at least {SEQ_LEN}, "
                        f"since {SEQ_LEN} input rows come before it")
    if hi > n_rows:
        raise ToolError(f"{label}: the series has only {n_rows} rows")
    if hi - lo < PRED_LEN:
        raise ToolError(f"{label}: too few rows for one window ({hi - lo} forecast rows, "
                        f"a forecast needs {PRED_LEN})")
    return WindowChoice(window_starts(n_rows, lo, hi), True, label)


def gather(values: np.ndarray, starts: np.ndarray, length: int, offset: int = 0) -> np.ndarray:
    """[len(starts)][length][7] slices starting at start + offset."""
    idx = starts[:, None] + offset + np.arange(length)[None, :]
    return values[idx]
