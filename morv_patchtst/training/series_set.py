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

from morv_patchtst.core.errors import ToolError
from morv_patchtst.training.rows import RowRule, Split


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
class Table:
    """A table of series sharing rows as read: a wide CSV's K columns, or one series of a long CSV."""
    name: str
    columns: list[str]
    values: np.ndarray  # [rows][k]
    season: int
    lag: int | None = None  # the M4 measures' season where it is not the calendar's

    @classmethod
    def of_series(cls, name: str, values: np.ndarray, season: int, *lag: int | None) -> Table:
        """One series of a long CSV, (id, values [rows], season[, measures' lag]), as a column."""
        return cls(name, [name], np.asarray(values, dtype=np.float32).reshape(-1, 1), season, *lag)


def series_set(tables: list[Table], long: bool, rule: RowRule, freq: object = None) -> SeriesSet:
    """The tables split into the rows of the run by the rule, each table on its own rows. A table that cannot
    give them is refused: a wide CSV's at once, a long CSV's series all in one refusal."""
    if long and not tables:
        raise ToolError("no series to train on")
    if not long and (tables[0].values.ndim != 2 or tables[0].values.shape[1] < 1):
        raise ToolError(f"{tables[0].name}: no value columns to train on")
    if rule.holdout is not None:
        short = [(t.name, len(t.values)) for t in tables if len(t.values) < rule.shortest()]
        if short:
            raise ToolError(rule.refusal(short, len(tables)))
    parts, refused = [], {}
    for t in tables:
        try:
            split = rule.split(len(t.values), t.columns, freq, report=not long)
        except ToolError as e:
            if not long:
                raise
            refused.setdefault(str(e), []).append(f"{t.name} ({len(t.values)} rows)")
            continue
        parts.append(Part(t.name, list(t.columns), t.values, split, t.season, t.lag))
    if refused:
        raise ToolError(refusal(refused, len(tables), rule))
    if long:
        said = summary(parts, rule)
        if said:
            print(said, file=sys.stderr, flush=True)
    checked = SeriesSet(parts, long=long)
    check_signal(checked)
    return checked


def refusal(refused: dict[str, list[str]], total: int, rule: RowRule) -> str:
    """The series of a long CSV that cannot be split, one line per reason: many refused alike are counted,
    not each named."""
    lines = [f"{len(names)} of {total} series: {reason} ({', '.join(names[:3])}"
             f"{f' and {len(names) - 3} more' if len(names) > 3 else ''})" for reason, names in refused.items()]
    fixes = "--holdout N validates each series on its own last N rows instead"
    if rule.short_windows == "none":
        fixes = "--short-windows needed trains on the short histories of series too short for a whole window; " \
            + fixes
    return "series that cannot give one train and one validation window:\n" + "\n".join(lines) + "\n" + fixes


def summary(parts: list[Part], rule: RowRule) -> str | None:
    """The rows of a long CSV's series in one line: those held out and trained on, or of the split."""
    windows = sum(len(p.split.train_starts) for p in parts)
    forecasts = sum(len(p.split.val_starts) for p in parts)
    if rule.holdout is not None:
        if not rule.holdout:
            return None
        rows = sum(p.split.train_rows[1] for p in parts)
        return (f"{len(parts)} series, each validated on its last {rule.holdout} rows ({len(parts) * rule.holdout} "
                f"rows, {forecasts} forecasts of {rule.horizon} steps) and trained on the {rows} rows before them "
                f"({windows} windows)")
    trained = sum(p.split.train_rows[1] - p.split.train_rows[0] for p in parts)
    validating = sum(p.split.val_rows[1] - p.split.val_rows[0] for p in parts)
    unread = sum(len(p.values) - max(p.split.train_rows[1], p.split.val_rows[1]) for p in parts)
    return (f"{len(parts)} series, each split on its own rows by the rule for one series (the first 60% trained "
            "on, the next 20% validating, the last 20% not read, unless --train-rows, --val-rows or --test-rows "
            f"say otherwise): {trained} rows trained on ({windows} windows), {validating} validating "
            f"({forecasts} windows), {unread} not read")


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
