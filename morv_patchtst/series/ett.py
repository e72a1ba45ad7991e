"""The ETT split and cutting series into model windows; series files are read by files.py.

ETT-style CSVs (a header, YYYY-MM-DD HH:MM:SS dates at one step, seven value columns) are
one shape of the series files morv_patchtst.series.files reads. Windows are 336 input steps
followed (where the future is known) by 96 truth steps; forecast_dates dates their steps.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN
from morv_patchtst.series import files, short_history
from morv_patchtst.series.files import Series

# Standard split of the hourly ETT series (rows, end exclusive). Validation and
# test input windows may start SEQ_LEN rows before their range.
SPLITS = {
    "train": (0, 8640),
    "val": (8640, 11520),
    "test": (11520, 14400),
}
TRAIN_ROWS = SPLITS["train"]

DATE_FORMAT = "%Y-%m-%d %H:%M:%S"


def check_train_rows(n_rows: int, rows: tuple[int, int]) -> None:
    """Train rows a series of n_rows holds, at least two of them (a spread); else a ToolError."""
    lo, hi = rows
    if not 0 <= lo < hi:
        raise ToolError(f"train rows {lo}:{hi} are not a range A:B with 0 <= A < B")
    if hi > n_rows:
        raise ToolError(f"train rows {lo}:{hi} need {hi} rows; the series has {n_rows}")
    if hi - lo < 2:
        raise ToolError(f"train rows {lo}:{hi}: at least 2 rows are needed for a spread")


def train_scale(values: np.ndarray, rows: tuple[int, int] = TRAIN_ROWS) -> tuple[np.ndarray, np.ndarray]:
    """Per-variable mean and population standard deviation of the train rows (the metric's scale)."""
    check_train_rows(len(values), rows)
    lo, hi = rows
    train = values[lo:hi].astype(np.float64)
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

    def forecast_rows(self, steps: int = PRED_LEN) -> np.ndarray:
        """[windows][steps] row index of every forecast step; rows past the series are the future."""
        return self.starts[:, None] + SEQ_LEN + np.arange(steps)[None, :]


def forecast_dates(series: Series, choice: WindowChoice, steps: int = PRED_LEN) -> list[list[str]]:
    """[windows][steps] date of every forecast step."""
    rows = choice.forecast_rows(steps)
    n = len(series.dates)
    beyond = int(rows.max()) - n + 1
    future: list[str] = []
    if beyond > 0:
        try:
            future = files.future_dates(series, beyond)
        except OverflowError:
            limit = "year 9999" if series.step is not None else "the years pandas holds (up to 2262)"
            raise ToolError(f"{choice.label}: the forecasts run {beyond} steps of {files.describe_freq(series)} "
                            f"past the last date {series.dates[-1]}, beyond {limit}") from None
    return [[series.dates[r] if r < n else future[r - n] for r in window] for window in rows.tolist()]


def choose_windows(n_rows: int, *, split: str | None = None, rows: tuple[int, int] | None = None,
                   last: int | None = None, shortest: int = SEQ_LEN) -> WindowChoice:
    """Resolve exactly one of split, rows (forecast rows A:B) or last (N) against a series length.

    shortest: the fewest input rows a window may read. SEQ_LEN: every window's 336 rows lie in the
    series. Fewer (short_history.MIN_HISTORY): a window whose input would start before the first
    row reads the rows there are, extended to 336 (input_windows), and its start is negative."""
    if sum(x is not None for x in (split, rows, last)) != 1:
        raise ValueError("choose exactly one of split, rows and last")
    why = "" if shortest >= SEQ_LEN else f", as {short_history.NEED}"
    if last is not None:
        if last < 1:
            raise ToolError(f"--last {last}: at least one window is needed")
        need = shortest + last - 1
        if n_rows < need:
            what = "one window" if last == 1 else f"{last} windows"
            raise ToolError(f"too few rows for {what}: the series has {n_rows} rows, "
                            f"{what} need{'s' if last == 1 else ''} {need}{why}")
        end = n_rows - SEQ_LEN + 1
        return WindowChoice(np.arange(end - last, end, dtype=np.int64), False, f"last {last} windows")

    if split is not None:
        lo, hi = split_rows(split)
        label = f"{split} split (forecast rows {lo}:{hi})"
    else:
        lo, hi = rows
        label = f"rows {lo}:{hi}"
    if n_rows < shortest + PRED_LEN:
        raise ToolError(f"too few rows for one window: the series has {n_rows} rows, one window with "
                        f"its known future needs {shortest + PRED_LEN} ({shortest} input + {PRED_LEN} forecast)"
                        f"{why}")
    if not 0 <= lo < hi:
        raise ToolError(f"{label}: not a range A:B with 0 <= A < B")
    if lo < shortest:
        since = why if why else f", since {SEQ_LEN} input rows come before it"
        raise ToolError(f"{label}: the first forecast row must be at least {shortest}{since}")
    if hi > n_rows:
        raise ToolError(f"{label}: the series has only {n_rows} rows")
    if hi - lo < PRED_LEN:
        raise ToolError(f"{label}: too few rows for one window ({hi - lo} forecast rows, "
                        f"a forecast needs {PRED_LEN})")
    if lo < SEQ_LEN:  # the first windows start before the series: their histories are extended
        return WindowChoice(np.arange(lo - SEQ_LEN, hi - SEQ_LEN - PRED_LEN + 1, dtype=np.int64), True, label)
    return WindowChoice(window_starts(n_rows, lo, hi), True, label)


def season(series: Series) -> int:
    """The season a CSV series' short histories are extended at: its calendar's, as a frame's are."""
    from morv_patchtst.measures import calendar_season

    return 1 if series.freq is None else calendar_season(series.freq)


def input_windows(series: Series, starts: np.ndarray) -> np.ndarray:
    """[len(starts)][336][K] the input windows starting at starts: rows start .. start + 335 of every
    series, or for a start before the first row, rows 0 .. start + 335 extended to 336 by the
    short-history rule at the series' season."""
    inside = starts >= 0
    if inside.all():
        return gather(series.values, starts, SEQ_LEN)
    out = np.empty((len(starts), SEQ_LEN, series.values.shape[1]), dtype=series.values.dtype)
    out[inside] = gather(series.values, starts[inside], SEQ_LEN)
    m = season(series)
    for w in np.flatnonzero(~inside):
        out[w] = short_history.extended(series.values[:starts[w] + SEQ_LEN], m)
    return out


def gather(values: np.ndarray, starts: np.ndarray, length: int, offset: int = 0) -> np.ndarray:
    """[len(starts)][length][K] slices starting at start + offset."""
    idx = starts[:, None] + offset + np.arange(length)[None, :]
    return values[idx]
