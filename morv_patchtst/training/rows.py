"""Which rows of a series a run trains and validates on, and the first rows of their windows."""

from __future__ import annotations

import sys
from dataclasses import dataclass

import numpy as np

from morv_patchtst.core.errors import NoWindowError, ToolError
from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN
from morv_patchtst.series import ett
from morv_patchtst.series.short_history import MIN_HISTORY
from morv_patchtst.series.splits import series_split
from morv_patchtst.training.settings import shown

Rows = tuple[int, int]
# Which series give windows of short histories, extended as a forecast extends them: every series, at
# every origin with MIN_HISTORY rows before it; only series whose rows hold no whole window; none.
# auto: all where some series is shorter than a whole window before its holdout, else none (with --holdout);
# needed without one. Resolved before any split (train.short_windows_of).
SHORT_WINDOWS = ("auto", "all", "needed", "none")


def min_history(short_windows: str, whole_window: bool) -> int:
    """The fewest rows of history a series' windows have, for a series whose rows hold a whole window or not."""
    if short_windows == "all" or (short_windows == "needed" and not whole_window):
        return MIN_HISTORY
    return SEQ_LEN


@dataclass(frozen=True)
class Split:
    """The train and validation rows of a run and the first rows of their windows, whose forecasts
    are judged over their first `horizon` steps."""
    train_rows: Rows
    val_rows: Rows
    train_starts: np.ndarray
    val_starts: np.ndarray
    horizon: int = PRED_LEN

    def rows_read(self) -> list[Rows]:
        """Every row read: the train rows with the inputs of their first windows, and the validation windows
        (from row 0 where a short history starts before the series)."""
        rows = [(max(int(self.train_starts[0]), 0), self.train_rows[1])]
        if len(self.val_starts):
            rows.append((max(int(self.val_starts[0]), 0), int(self.val_starts[-1]) + SEQ_LEN + self.horizon))
        return rows


def horizon_starts(n_rows: int, first_target: int, end_target: int, horizon: int,
                   min_history: int = SEQ_LEN) -> np.ndarray:
    """First rows of every stride-1 window whose first `horizon` forecast rows lie in
    [first_target, end_target) of a series of n_rows, with at least min_history rows before them
    (fewer than 336: the window starts before the series, and its history is extended)."""
    first = max(first_target, min_history) - SEQ_LEN
    last = min(end_target, n_rows) - SEQ_LEN - horizon
    return np.arange(first, last + 1, dtype=np.int64) if last >= first else np.empty(0, dtype=np.int64)


def holdout_split(n_rows: int, holdout: int, horizon: int, min_history: int = SEQ_LEN) -> Split:
    """Validation on the last `holdout` rows (every origin whose forecast lies in them), training on
    every window before them; holdout 0: every window of the series trained on, none validated."""
    end = n_rows - holdout
    train = horizon_starts(n_rows, 0, end, horizon, min_history)
    val = horizon_starts(n_rows, end, n_rows, horizon, min_history) if holdout else np.empty(0, dtype=np.int64)
    return Split((0, end), (end, n_rows), train, val, horizon)


def train_and_val_starts(n_rows: int, train_rows: Rows, val_rows: Rows) -> tuple[np.ndarray, np.ndarray]:
    """First rows of the train and validation windows; validation rows the series cannot give are a ToolError."""
    try:
        val_starts = ett.choose_windows(n_rows, rows=val_rows).starts
    except ToolError as e:
        raise ToolError(f"--val-rows: {e}") from e
    lo, hi = train_rows
    train_starts = ett.window_starts(n_rows, lo + SEQ_LEN, hi) if lo == 0 else ett.window_starts(n_rows, lo, hi)
    return train_starts, val_starts


def given_rows(train_rows: Rows | None, val_rows: Rows | None) -> tuple[Rows, Rows]:
    """The train and validation rows of the command line, where one is given: the other is the ETT split's."""
    return (ett.SPLITS["train"] if train_rows is None else train_rows,
            ett.SPLITS["val"] if val_rows is None else val_rows)


def rows_of(train_rows: Rows | None, val_rows: Rows | None, n_rows: int, columns: list[str], freq: object = None,
            test_rows: int | None = None, report: bool = True, min_history: int = SEQ_LEN,
            horizon: int = PRED_LEN) -> tuple[Rows, Rows]:
    """The train and validation rows: as given (one given: the other the ETT split's), or the series' own
    split (series.splits: the ETT split for the ETT files, else 60/20/20 or --test-rows), said on stderr
    if report and not the ETT split (many series of a long CSV are not each reported)."""
    if train_rows is not None or val_rows is not None:
        return given_rows(train_rows, val_rows)
    if min_history < SEQ_LEN:
        split = series_split(n_rows, columns, freq, test_rows, min_history, horizon)
    else:
        split = series_split(n_rows, columns, freq, test_rows)
    if report and not split.how.startswith("ETT split"):
        print(f"{n_rows} rows, split by {split.how}: train rows {shown(split.train)}, validation rows "
              f"{shown(split.val)}, rows {split.test[0]}:{n_rows} not read", file=sys.stderr, flush=True)
    return split.train, split.val


def split_series(values: np.ndarray, train_rows: Rows | None, val_rows: Rows | None, columns: list[str],
                 freq: object = None, test_rows: int | None = None, report: bool = True,
                 horizon: int = PRED_LEN, min_history: int = SEQ_LEN) -> Split:
    """The rows given (None: the series' own split) with their windows, judged over `horizon` steps, each with
    min_history to 336 rows of history; rows the series cannot give are a ToolError."""
    n_rows = len(values)
    train_rows, val_rows = rows_of(train_rows, val_rows, n_rows, columns, freq, test_rows, report, min_history,
                                   horizon)
    # Rows past the end of the series are refused as the data tools refuse them, not left out.
    ett.train_scale(values, train_rows)
    if min_history < SEQ_LEN:
        # Short histories: every window whose forecast lies in the rows, from min_history rows of history on.
        a, b = val_rows
        if b > n_rows:
            raise ToolError(f"--val-rows: rows {a}:{b}: the series has only {n_rows} rows")
        if a < min_history:
            raise ToolError(f"--val-rows: rows {a}:{b}: the first forecast row must be at least {min_history}, "
                            "the shortest history forecast")
        lo, hi = train_rows
        train_starts = horizon_starts(n_rows, lo + min_history if lo == 0 else lo, hi, horizon, min_history)
        val_starts = horizon_starts(n_rows, *val_rows, horizon, min_history)
        if len(train_starts) == 0 or len(val_starts) == 0:
            raise NoWindowError("too few rows for one train and one validation window")
        return Split(train_rows, val_rows, train_starts, val_starts, horizon)
    train_starts, val_starts = train_and_val_starts(n_rows, train_rows, val_rows)
    if horizon != PRED_LEN:
        # Shorter forecasts: every window whose first `horizon` steps lie in the rows.
        lo, hi = train_rows
        train_starts = horizon_starts(n_rows, lo + SEQ_LEN if lo == 0 else lo, hi, horizon)
        val_starts = horizon_starts(n_rows, *val_rows, horizon)
    if len(train_starts) == 0 or len(val_starts) == 0:
        raise NoWindowError("too few rows for one train and one validation window")
    return Split(train_rows, val_rows, train_starts, val_starts, horizon)
