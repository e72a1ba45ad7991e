"""The series a run trains on: one table of K columns sharing its rows (a wide CSV), or many
series each of its own length and end (a long CSV), each split on its own rows.

The network's weights are shared by every variable, so one network learns from all of
them. A wide table is cut into windows of all its K columns at once, a long CSV into
windows of one series each; no window is padded, so every score averages real series
only. A series that does not vary over its train rows carries no signal and has no
scale: it is left out of the loss and of the validation MSE (a wide table's window still
holds it as an input column, which the network normalises to zeros).
"""

from __future__ import annotations

import sys
from dataclasses import dataclass

import numpy as np

from morv_patchtst.core.errors import NoWindowError, ToolError
from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN
from morv_patchtst.series.short_history import MIN_HISTORY
from morv_patchtst.training.rows import Rows, Split, holdout_split, min_history, split_series


@dataclass(frozen=True)
class Part:
    """One table of series sharing rows: a wide CSV's K columns, or one series of a long CSV."""
    name: str  # for messages: the file, or the series' id
    columns: list[str]
    values: np.ndarray  # [rows][k] float32
    split: Split
    season: int  # of the series' frequency, for the seasonal naive baseline and short histories; 1: none
    lag_given: int | None = None  # the M4 measures' season where it is not the calendar's (weeks: 1)

    @property
    def lag(self) -> int:
        """The season MASE's scale and Naive2 read the series at."""
        return self.season if self.lag_given is None else self.lag_given

    @property
    def varies(self) -> np.ndarray:
        """[k] bool: the column takes more than one value over the train rows (exact, unlike a spread
        computed in floating point, which may come out a hair above 0 for a constant)."""
        lo, hi = self.split.train_rows
        rows = self.values[lo:hi]
        return rows.max(axis=0) > rows.min(axis=0)


@dataclass(frozen=True)
class SeriesSet:
    """What a run trains on: parts of one width (one wide table, or long series of one column each)."""
    parts: list[Part]
    long: bool

    @property
    def width(self) -> int:
        return self.parts[0].values.shape[1]


@dataclass(frozen=True)
class Holdout:
    """Each series validated on its own last rows and trained on every row before them."""
    rows: int  # held out; 0: every row trained on, none validated (the refit)
    horizon: int = PRED_LEN
    short_windows: str = "none"  # which series give windows of short histories (rows.SHORT_WINDOWS)

    def split(self, n_rows: int) -> Split:
        return holdout_split(n_rows, self.rows, self.horizon,
                             min_history(self.short_windows, n_rows >= self.whole_window_rows()))

    def whole_window_rows(self) -> int:
        """The rows a series needs for a whole train window before the rows held out."""
        return SEQ_LEN + self.horizon + self.rows

    def shortest(self) -> int:
        """The fewest rows a series needs: a train window before the rows held out."""
        return self.history() + self.horizon + self.rows

    def history(self) -> int:
        return SEQ_LEN if self.short_windows == "none" else MIN_HISTORY

    def refusal(self, short: list[tuple[str, int]], total: int) -> str:
        """One line for the series too short for the holdout, with their count and what fixes it."""
        name, rows = min(short, key=lambda s: s[1])
        need = (f"{self.history()} {'input' if self.history() == SEQ_LEN else 'history'} + {self.horizon} forecast"
                + (f" + {self.rows} held out" if self.rows else ""))
        fix = "a shorter --holdout or --horizon, or a file without them, fixes it"
        if self.short_windows == "none":
            fix = "--short-windows needed, " + fix
        return (f"{len(short)} of {total} series have fewer than {self.shortest()} rows ({need}) and give no "
                f"train window (the shortest: {name}, {rows} rows); {fix}")


def split_with_short(values: np.ndarray, train_rows: Rows | None, val_rows: Rows | None, columns: list[str],
                     freq: object, test_rows: int | None, report: bool, horizon: int, short_windows: str) -> Split:
    """split_series with the short histories --short-windows asks for: every series' ("all"), or those of a
    series whose rows give no whole window ("needed")."""
    def split(history: int) -> Split:
        return split_series(values, train_rows, val_rows, columns, freq, test_rows, report, horizon, history)

    fix = "a shorter --horizon, --test-rows N or --holdout N may hold one"
    history = MIN_HISTORY if short_windows == "all" else SEQ_LEN
    if short_windows == "needed" and train_rows is None and val_rows is None:
        try:
            return split(SEQ_LEN)
        except NoWindowError:
            history = MIN_HISTORY
    elif short_windows != "all":
        fix = f"--short-windows {'needed' if short_windows == 'none' else 'all'} trains on short histories; {fix}"
    try:
        return split(history)
    except NoWindowError as e:
        raise NoWindowError(f"{e}; {fix}") from None


def wide_set(name: str, columns: list[str], values: np.ndarray, season: int, train_rows: Rows | None,
             val_rows: Rows | None, freq: object = None, test_rows: int | None = None,
             holdout: Holdout | None = None, horizon: int = PRED_LEN, short_windows: str = "none",
             lag: int | None = None) -> SeriesSet:
    """A table of K columns sharing its rows, split by the holdout, the rows given or the series' own split."""
    if values.ndim != 2 or values.shape[1] < 1:
        raise ToolError(f"{name}: no value columns to train on")
    if holdout is not None:
        if len(values) < holdout.shortest():
            raise ToolError(holdout.refusal([(name, len(values))], 1))
        split = holdout.split(len(values))
    else:
        split = split_with_short(values, train_rows, val_rows, list(columns), freq, test_rows, True, horizon,
                                 short_windows)
    part = Part(name, list(columns), values, split, season, lag)
    checked = SeriesSet([part], long=False)
    check_signal(checked)
    return checked


def holdout_set(series: list[tuple], holdout: Holdout) -> SeriesSet:
    """Many series (id, values [rows], season[, measures' lag]), each validated on its own last rows; those too
    short are refused in one line."""
    if not series:
        raise ToolError("no series to train on")
    columns = [(name, np.asarray(values, dtype=np.float32).reshape(-1, 1), season, *lag)
               for name, values, season, *lag in series]
    short = [(name, len(column)) for name, column, *_ in columns if len(column) < holdout.shortest()]
    if short:
        raise ToolError(holdout.refusal(short, len(series)))
    parts = [Part(name, [name], column, holdout.split(len(column)), season, *lag)
             for name, column, season, *lag in columns]
    rows = sum(p.split.train_rows[1] for p in parts)
    if holdout.rows:
        print(f"{len(parts)} series, each validated on its last {holdout.rows} rows ({len(parts) * holdout.rows} "
              f"rows, {sum(len(p.split.val_starts) for p in parts)} forecasts of {holdout.horizon} steps) and "
              f"trained on the {rows} rows before them ({sum(len(p.split.train_starts) for p in parts)} windows)",
              file=sys.stderr, flush=True)
    checked = SeriesSet(parts, long=True)
    check_signal(checked)
    return checked


def long_set(series: list[tuple], train_rows: Rows | None, val_rows: Rows | None,
             freq: object = None, test_rows: int | None = None, horizon: int = PRED_LEN,
             short_windows: str = "none") -> SeriesSet:
    """Many series (id, values [rows], season[, measures' lag]), each split on its own rows by the same rule as
    a wide table; every series that cannot be split is named in one refusal."""
    if not series:
        raise ToolError("no series to train on")
    parts, refused = [], {}
    for name, values, season, *lag in series:
        column = np.asarray(values, dtype=np.float32).reshape(-1, 1)
        try:
            split = split_with_short(column, train_rows, val_rows, [name], freq, test_rows, False, horizon,
                                     short_windows)
        except ToolError as e:
            refused.setdefault(str(e), []).append(f"{name} ({len(column)} rows)")
            continue
        parts.append(Part(name, [name], column, split, season, *lag))
    if refused:
        # One line per reason: many series refused alike are counted, not each named.
        lines = [f"{len(names)} of {len(series)} series: {reason} ({', '.join(names[:3])}"
                 f"{f' and {len(names) - 3} more' if len(names) > 3 else ''})" for reason, names in refused.items()]
        fixes = "--holdout N validates each series on its own last N rows instead"
        if short_windows == "none":
            fixes = "--short-windows needed trains on the short histories of series too short for a whole window; " \
                + fixes
        raise ToolError("series that cannot give one train and one validation window:\n" + "\n".join(lines)
                        + "\n" + fixes)
    trained = sum(p.split.train_rows[1] - p.split.train_rows[0] for p in parts)
    validating = sum(p.split.val_rows[1] - p.split.val_rows[0] for p in parts)
    unread = sum(len(p.values) - max(p.split.train_rows[1], p.split.val_rows[1]) for p in parts)
    print(f"{len(parts)} series, each split on its own rows by the rule for one series (the first 60% trained "
          "on, the next 20% validating, the last 20% not read, unless --train-rows, --val-rows or --test-rows "
          f"say otherwise): {trained} rows trained on ({sum(len(p.split.train_starts) for p in parts)} windows), "
          f"{validating} validating ({sum(len(p.split.val_starts) for p in parts)} windows), {unread} "
          "not read", file=sys.stderr, flush=True)
    checked = SeriesSet(parts, long=True)
    check_signal(checked)
    return checked


def flat_names(series: SeriesSet) -> list[str]:
    """The columns (wide) or series (long) that do not vary over their train rows."""
    return [c for part in series.parts for c, v in zip(part.columns, part.varies) if not v]


def check_signal(series: SeriesSet) -> None:
    """Refuse a set in which nothing varies; say once on stderr which series are left out and why."""
    flat = flat_names(series)
    if not flat:
        return
    what = "series" if series.long else "column"
    where = "their train rows" if series.long else "train rows " + ":".join(map(str, series.parts[0].split.train_rows))
    total = sum(p.values.shape[1] for p in series.parts)
    if len(flat) == total:
        raise ToolError(f"no {what} varies over {where}: nothing to learn")
    shown = ", ".join(flat[:10]) + (f" and {len(flat) - 10} more" if len(flat) > 10 else "")
    plural = "" if len(flat) == 1 or series.long else "s"
    print(f"{what}{plural} {shown} {'does' if len(flat) == 1 else 'do'} not vary over {where}: constant, "
          "no signal and no scale, left out of the loss and of the validation MSE", file=sys.stderr, flush=True)
