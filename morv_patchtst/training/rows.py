"""Which rows of a series a run trains and validates on, and the first rows of their windows.

One rule gives them, of two settings: a holdout (each series' own last rows validated on, every row
before them trained on), or the rows given, else the series' own split (series.splits: the ETT
split for the ETT files, else 60/20/20 or --test-rows). Either way a split's windows are every
origin whose forecast lies in its rows, with a history of at least its fewest rows.
"""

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
# needed without one. Resolved before any split (csv_rows.short_windows_of).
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


def windows(n_rows: int, train_rows: Rows, val_rows: Rows, horizon: int, min_history: int = SEQ_LEN) -> Split:
    """The rows with their windows: every origin whose first `horizon` forecast rows lie in them, with at
    least min_history rows before it (a train window's input lies in the train rows where they start the
    series, else before them)."""
    return Split(train_rows, val_rows, horizon_starts(n_rows, *train_rows, horizon, min_history),
                 horizon_starts(n_rows, *val_rows, horizon, min_history), horizon)


def holdout_split(n_rows: int, holdout: int, horizon: int, min_history: int = SEQ_LEN) -> Split:
    """Validation on the last `holdout` rows (every origin whose forecast lies in them), training on
    every window before them; holdout 0: every window of the series trained on, none validated."""
    end = n_rows - holdout
    return windows(n_rows, (0, end), (end, n_rows), horizon, min_history)


def given_rows(train_rows: Rows | None, val_rows: Rows | None) -> tuple[Rows, Rows]:
    """The train and validation rows of the command line, where one is given: the other is the ETT split's."""
    return (ett.SPLITS["train"] if train_rows is None else train_rows,
            ett.SPLITS["val"] if val_rows is None else val_rows)


@dataclass(frozen=True)
class RowRule:
    """The settings that choose each series' rows: with a holdout, its last `holdout` rows validated on
    (0: none, every row trained on: the refit) and every row before them trained on; without one, the
    train and validation rows given (one given: the other the ETT split's), else the series' own split
    (--test-rows: its last rows left for the test)."""
    holdout: int | None = None
    horizon: int = PRED_LEN
    short_windows: str = "none"  # which series give windows of short histories (SHORT_WINDOWS, resolved)
    train_rows: Rows | None = None
    val_rows: Rows | None = None
    test_rows: int | None = None

    def split(self, n_rows: int, columns: list[str] | tuple[str, ...] = (), freq: object = None,
              report: bool = False) -> Split:
        """The rows of a series of n_rows (its columns and frequency: whether it is an ETT file) with their
        windows; rows it cannot give are a ToolError. report: say a split other than the ETT split on stderr."""
        if self.holdout is not None:
            return holdout_split(n_rows, self.holdout, self.horizon,
                                 min_history(self.short_windows, n_rows >= self.whole_window_rows()))
        fix = "a shorter --horizon, --test-rows N or --holdout N may hold one"
        history = MIN_HISTORY if self.short_windows == "all" else SEQ_LEN
        if self.short_windows == "needed" and self.train_rows is None and self.val_rows is None:
            # Short histories only where the series' own split holds no whole window.
            try:
                return self.split_rows(n_rows, list(columns), freq, report, SEQ_LEN)
            except NoWindowError:
                history = MIN_HISTORY
        elif self.short_windows != "all":
            fix = f"--short-windows {'needed' if self.short_windows == 'none' else 'all'} trains on short " \
                f"histories; {fix}"
        try:
            return self.split_rows(n_rows, list(columns), freq, report, history)
        except NoWindowError as e:
            raise NoWindowError(f"{e}; {fix}") from None

    def split_rows(self, n_rows: int, columns: list[str], freq: object, report: bool, history: int) -> Split:
        """The train and validation rows without a holdout, checked, with windows of history to 336 rows."""
        train_rows, val_rows = self.chosen_rows(n_rows, columns, freq, report, history)
        # Rows past the end of the series are refused as the data tools refuse them, not left out.
        ett.check_train_rows(n_rows, train_rows)
        if history < SEQ_LEN:
            a, b = val_rows
            if b > n_rows:
                raise ToolError(f"--val-rows: rows {a}:{b}: the series has only {n_rows} rows")
            if a < history:
                raise ToolError(f"--val-rows: rows {a}:{b}: the first forecast row must be at least {history}, "
                                "the shortest history forecast")
        else:
            try:
                ett.choose_windows(n_rows, rows=val_rows)
            except ToolError as e:
                raise ToolError(f"--val-rows: {e}") from e
        split = windows(n_rows, train_rows, val_rows, self.horizon, history)
        if len(split.train_starts) == 0 or len(split.val_starts) == 0:
            raise NoWindowError("too few rows for one train and one validation window")
        return split

    def chosen_rows(self, n_rows: int, columns: list[str], freq: object, report: bool,
                    history: int) -> tuple[Rows, Rows]:
        """The rows given, or the series' own split, said on stderr if report and not the ETT split."""
        if self.train_rows is not None or self.val_rows is not None:
            return given_rows(self.train_rows, self.val_rows)
        # Whole windows: the split holds windows of the built-in networks' 336 and 96 rows.
        shape = (history, self.horizon) if history < SEQ_LEN else ()
        split = series_split(n_rows, columns, freq, self.test_rows, *shape)
        if report and not split.how.startswith("ETT split"):
            print(f"{n_rows} rows, split by {split.how}: train rows {shown(split.train)}, validation rows "
                  f"{shown(split.val)}, rows {split.test[0]}:{n_rows} not read", file=sys.stderr, flush=True)
        return split.train, split.val

    def refit(self) -> RowRule:
        """The holdout's rule for training again on every row."""
        return RowRule(0, self.horizon, self.short_windows)

    def whole_window_rows(self) -> int:
        """The rows a series needs for a whole train window before the rows held out."""
        return SEQ_LEN + self.horizon + (self.holdout or 0)

    def shortest(self) -> int:
        """The fewest rows a series needs: a train window before the rows held out."""
        return self.history() + self.horizon + (self.holdout or 0)

    def history(self) -> int:
        return SEQ_LEN if self.short_windows == "none" else MIN_HISTORY

    def refusal(self, short: list[tuple[str, int]], total: int) -> str:
        """One line for the series too short for the holdout, with their count and what fixes it."""
        name, rows = min(short, key=lambda s: s[1])
        need = (f"{self.history()} {'input' if self.history() == SEQ_LEN else 'history'} + {self.horizon} forecast"
                + (f" + {self.holdout} held out" if self.holdout else ""))
        fix = "a shorter --holdout or --horizon, or a file without them, fixes it"
        if self.short_windows == "none":
            fix = "--short-windows needed, " + fix
        return (f"{len(short)} of {total} series have fewer than {self.shortest()} rows ({need}) and give no "
                f"train window (the shortest: {name}, {rows} rows); {fix}")
