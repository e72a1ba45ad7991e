"""Which rows of a series a run trains and validates on, and the first rows of their windows."""

from __future__ import annotations

import itertools
import sys
from dataclasses import dataclass

import numpy as np

from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN
from morv_patchtst.series import ett
from morv_patchtst.training.settings import shown

# Rows the standard split spans; a shorter series is split by its proportions.
STANDARD_ROWS = ett.SPLITS["test"][1]

Rows = tuple[int, int]


@dataclass(frozen=True)
class Split:
    """The train and validation rows of a run and the first rows of their windows."""
    train_rows: Rows
    val_rows: Rows
    train_starts: np.ndarray
    val_starts: np.ndarray

    def rows_read(self) -> list[Rows]:
        """Every row read: the train rows with the inputs of their first windows, and the validation windows."""
        return [(int(self.train_starts[0]), self.train_rows[1]),
                (int(self.val_starts[0]), int(self.val_starts[-1]) + SEQ_LEN + PRED_LEN)]


def proportional_rows(n_rows: int) -> tuple[Rows, Rows]:
    """Train and validation rows of a series cut at the standard split's proportions (60%, 20%, 20% unread)."""
    train_end = n_rows * ett.SPLITS["train"][1] // STANDARD_ROWS
    val_end = n_rows * ett.SPLITS["val"][1] // STANDARD_ROWS
    return (0, train_end), (train_end, val_end)


def train_and_val_starts(n_rows: int, train_rows: Rows, val_rows: Rows) -> tuple[np.ndarray, np.ndarray]:
    """First rows of the train and validation windows; validation rows the series cannot give are a ToolError."""
    try:
        val_starts = ett.choose_windows(n_rows, rows=val_rows).starts
    except ToolError as e:
        raise ToolError(f"--val-rows: {e}") from e
    lo, hi = train_rows
    train_starts = ett.window_starts(n_rows, lo + SEQ_LEN, hi) if lo == 0 else ett.window_starts(n_rows, lo, hi)
    return train_starts, val_starts


def rows_needed_by_proportion() -> int:
    """The shortest series that split by proportion gives one train and one validation window."""
    for n_rows in itertools.count(SEQ_LEN + PRED_LEN):
        try:
            train_starts, val_starts = train_and_val_starts(n_rows, *proportional_rows(n_rows))
        except ToolError:
            continue
        if len(train_starts) and len(val_starts):
            return n_rows
    raise AssertionError("unreachable")


def rows_of(train_rows: Rows | None, val_rows: Rows | None, n_rows: int, report: bool = True) -> tuple[Rows, Rows]:
    """The train and validation rows: as given, the standard split, or the standard proportions of a short
    series (said on stderr if report: many series of a long CSV are not each reported)."""
    if train_rows is not None or val_rows is not None or n_rows >= STANDARD_ROWS:
        return (ett.SPLITS["train"] if train_rows is None else train_rows,
                ett.SPLITS["val"] if val_rows is None else val_rows)
    need = rows_needed_by_proportion()
    if n_rows < need:
        raise ToolError(f"too few rows for one train and one validation window: the series has {n_rows} rows, "
                        f"and split by the standard split's proportions needs at least {need}")
    train_rows, val_rows = proportional_rows(n_rows)
    if report:
        print(f"{n_rows} rows, fewer than the standard split's {STANDARD_ROWS}: split by its proportions, "
              f"train rows {shown(train_rows)}, validation rows {shown(val_rows)}, rows {val_rows[1]}:{n_rows} "
              "not read", file=sys.stderr, flush=True)
    return train_rows, val_rows


def split_series(values: np.ndarray, train_rows: Rows | None, val_rows: Rows | None, report: bool = True) -> Split:
    """The rows given (None: chosen from the series' length) with their windows; rows the
    series cannot give are a ToolError."""
    n_rows = len(values)
    train_rows, val_rows = rows_of(train_rows, val_rows, n_rows, report)
    # Rows past the end of the series are refused as the data tools refuse them, not left out.
    ett.train_scale(values, train_rows)
    train_starts, val_starts = train_and_val_starts(n_rows, train_rows, val_rows)
    if len(train_starts) == 0 or len(val_starts) == 0:
        raise ToolError("too few rows for one train and one validation window")
    return Split(train_rows, val_rows, train_starts, val_starts)
