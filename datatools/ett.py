"""Reading ETT-style CSV series and cutting them into model windows.

A series CSV has a header, a date column and seven value columns. Windows are
336 input steps followed (where the future is known) by 96 truth steps.
"""

from __future__ import annotations

import csv
from dataclasses import dataclass

import numpy as np

SEQ_LEN = 336
PRED_LEN = 96
N_VARS = 7

# Standard split of the hourly ETT series (rows, end exclusive). Validation and
# test input windows may start SEQ_LEN rows before their range.
SPLITS = {
    "train": (0, 8640),
    "val": (8640, 11520),
    "test": (11520, 14400),
}
TRAIN_ROWS = SPLITS["train"]


class DataError(Exception):
    """Bad input data; the message names the file and what is wrong."""


@dataclass
class Series:
    dates: list[str]
    values: np.ndarray  # [rows][7] float32
    columns: list[str]


def read_series(path: str) -> Series:
    try:
        with open(path, newline="") as f:
            rows = list(csv.reader(f))
    except OSError as e:
        raise DataError(f"{path}: {e.strerror}") from e
    except UnicodeDecodeError as e:
        raise DataError(f"{path}: not a text file") from e
    if not rows:
        raise DataError(f"{path}: empty file")
    header, body = rows[0], rows[1:]
    if len(header) != N_VARS + 1:
        raise DataError(f"{path}: header has {len(header)} columns, expected {N_VARS + 1} (a date and {N_VARS} values)")
    dates: list[str] = []
    values = np.empty((len(body), N_VARS), dtype=np.float32)
    for i, row in enumerate(body):
        line = i + 2
        if len(row) != N_VARS + 1:
            raise DataError(f"{path}: line {line} has {len(row)} columns, expected {N_VARS + 1}")
        dates.append(row[0])
        try:
            values[i] = [float(v) for v in row[1:]]
        except ValueError as e:
            raise DataError(f"{path}: line {line}: non-numeric value ({e})") from e
    return Series(dates=dates, values=values, columns=header[1:])


def train_scale(values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per-variable mean and standard deviation of the train rows (the metric's scale)."""
    lo, hi = TRAIN_ROWS
    train = values[lo:hi].astype(np.float64)
    if len(train) < 2:
        raise DataError(f"series has {len(values)} rows; the train rows need at least 2")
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


def split_starts(n_rows: int, split: str) -> np.ndarray:
    lo, hi = SPLITS[split]
    if split == "train":
        return window_starts(n_rows, lo + SEQ_LEN, hi)
    return window_starts(n_rows, lo, hi)


def gather(values: np.ndarray, starts: np.ndarray, length: int, offset: int = 0) -> np.ndarray:
    """[len(starts)][length][7] slices starting at start + offset."""
    idx = starts[:, None] + offset + np.arange(length)[None, :]
    return values[idx]
