"""Series held in pandas frames, checked over their newest rows and continued by their own calendar.

A wide frame holds a series per column over one DatetimeIndex or PeriodIndex, or over an
integer index (a RangeIndex...); a long frame holds many series as rows of an id, a time and
a value column, each series of its own length and end. series_in reads either kind into
FrameSeries and refuses, naming the series, the timestamp and the row (counted from 0, as
``df.iloc`` does), what a forecast cannot read; next_index gives the timestamps that follow a
series.

A series indexed by integers has no calendar: it is regular when the integers rise by one
constant step (calendar.IntegerIndex), it has no season, and it continues by the same step. The
step and a calendar are found by morv_patchtst.series.calendar, for frames and series files alike.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd
from pandas.api.types import (is_bool_dtype, is_complex_dtype, is_datetime64_any_dtype, is_integer_dtype,
                              is_numeric_dtype)

from morv_patchtst.core.shapes import SEQ_LEN
from morv_patchtst.series.calendar import IntegerIndex, inferred_calendar, integer_steps
from morv_patchtst.series.short_history import NEED

FILLS = ("interpolate",)


def is_integer_index(index) -> bool:
    """An index (or a column's dtype) of integers: a series without a calendar."""
    dtype = getattr(index, "dtype", index)
    return is_integer_dtype(dtype) and not is_bool_dtype(dtype)


@dataclass(frozen=True, eq=False)
class FrameSeries:
    """One series of a frame, every row of it, oldest first."""

    name: object        # the column, or the id
    values: np.ndarray  # float64; the checked rows interpolated where fill="interpolate" asked
    index: "pd.Index"   # DatetimeIndex, PeriodIndex or integers, one timestamp per value
    freq: object        # the pandas offset the checked rows follow, or their IntegerIndex


def series_in(df, *, freq=None, fill=None, id_col="unique_id", time_col="ds", value_col="y",
              rows: int = SEQ_LEN, shortest: int | None = None, why: str = NEED) -> list[FrameSeries]:
    """The series of a wide or a long frame, each checked over its newest `rows` rows.

    shortest: the fewest rows a series may have (None: rows); a series with fewer than `rows` but
    at least `shortest` is checked over the rows it has, and one with fewer is refused, named, with
    why (what the minimum is for).

    Wide: the index is a DatetimeIndex or PeriodIndex, each column a series, or an integer
    index where no column is named id_col or time_col. Long: any other index, and the
    columns id_col, time_col and value_col (time_col of timestamps, periods or integers);
    series come in order of first appearance, each series' rows in frame order. Over the
    checked rows the timestamps are set, strictly increasing and follow one frequency
    (freq, else the index's own, else pandas' inference) or, for integers, rise by one
    constant step; the values are finite in float32; NaN and NA are interpolated in time
    instead where fill="interpolate". Older rows are not checked. ValueError names what is
    wrong; TypeError when df is not a DataFrame.
    """
    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"the series must come in a pandas DataFrame, found {type(df).__name__}")
    given = _given_offset(freq)
    if fill is not None and not (isinstance(fill, str) and fill in FILLS):
        raise ValueError(f"fill must be None or one of {', '.join(map(repr, FILLS))}, found {fill!r}")
    if df.columns.nlevels > 1:
        raise ValueError(f"the frame's columns must be one level of names, found a MultiIndex of {df.columns.nlevels} "
                         "levels: join them into one name per column first")
    # A frame of series in rows mostly has a RangeIndex too: its id or time column tells it apart.
    if is_wide(df, id_col, time_col):
        _check_distinct(df.columns)
        return _wide(df, given, fill, rows, rows if shortest is None else shortest, why)
    missing = [c for c in (id_col, time_col, value_col) if c not in df.columns]
    if missing:
        found = ", ".join(map(repr, missing))
        if is_integer_index(df.index):
            raise ValueError(f"a frame with a column {id_col!r} or {time_col!r} holds series in rows and needs the "
                             f"columns {id_col!r}, {time_col!r} and {value_col!r}, found no {found} (a wide frame "
                             f"has a DatetimeIndex or PeriodIndex, or an integer index such as this "
                             f"{type(df.index).__name__}, and no such column)")
        raise ValueError(f"the frame's index must be a DatetimeIndex or PeriodIndex or integers, found "
                         f"{type(df.index).__name__}; a frame of series in rows needs the columns {id_col!r}, "
                         f"{time_col!r} and {value_col!r}, found no {found}")
    _check_distinct(df.columns[df.columns.isin([id_col, time_col, value_col])])
    return _long(df, given, fill, rows, rows if shortest is None else shortest, why, id_col, time_col, value_col)


def is_wide(df, id_col: str = "unique_id", time_col: str = "ds") -> bool:
    """Whether series_in reads df as a wide frame, a series per column."""
    if isinstance(df.index, (pd.DatetimeIndex, pd.PeriodIndex)):
        return True
    return is_integer_index(df.index) and id_col not in df.columns and time_col not in df.columns


def ordinals(index) -> np.ndarray:
    """int64 of each timestamp of an index: nanoseconds, periods' ordinals, or the integers themselves."""
    if is_integer_index(index):
        return np.asarray(index, dtype=np.int64)
    return index.asi8


def next_index(series: FrameSeries, h: int) -> "pd.Index":
    """The h timestamps after the series' last, by its frequency, with its time zone and index name."""
    last = series.index[-1]
    if isinstance(series.freq, IntegerIndex):
        step = series.freq.step
        end = int(last) + step * h
        if end > np.iinfo(np.int64).max:
            raise ValueError(f"the {h} steps after {last} (by {step}) pass the largest integer of an index, "
                             f"{np.iinfo(np.int64).max}")
        if isinstance(series.index, pd.RangeIndex):
            return pd.RangeIndex(int(last) + step, end + 1, step, name=series.index.name)
        return pd.Index(int(last) + step * np.arange(1, h + 1, dtype=np.int64), dtype=np.int64,
                        name=series.index.name)
    if isinstance(series.index, pd.PeriodIndex):
        out = pd.period_range(start=last, periods=h + 1, freq=series.index.freq)[1:]
    else:
        # The checks laid this same range over the checked rows, so last lies on it.
        out = pd.date_range(start=last, periods=h + 1, freq=series.freq)[1:]
    return out.rename(series.index.name)


def _wide(df, given, fill, rows: int, shortest: int, why: str) -> list[FrameSeries]:
    if len(df) < shortest:
        if shortest < rows:
            raise ValueError(f"the frame needs at least {shortest} rows, found {len(df)}: {_listed(df.columns)} "
                             f"{'is' if df.shape[1] == 1 else 'are'} too short, as {why}")
        window = " (the window)" if rows == SEQ_LEN else ""
        raise ValueError(f"the frame needs at least {rows} rows{window}, found {len(df)}")
    rows = min(rows, len(df))  # a short frame is checked over the rows it has
    if df.shape[1] == 0:
        raise ValueError("the frame needs at least one value column (a series), found none")
    # Over an integer index every column is a series: a column of dates there was meant as the index.
    hint = "" if not is_integer_index(df.index) else \
        f" (over its {type(df.index).__name__}, every column of the frame is a series; dates belong in its index)"
    for name, dtype in zip(df.columns, df.dtypes):
        _check_real(f"column {name!r}", dtype, hint)
    first = len(df) - rows
    index = df.index
    offset = _checked_frequency(index[first:], given, "", lambda k: first + k)
    # Columns contiguous, a copy the caller may keep; pd.NA becomes NaN, reported below.
    values = np.asfortranarray(df.to_numpy(dtype=np.float64, na_value=np.nan))
    used = values[first:]
    refused = _refused(used, fill)
    if refused.any():
        row, col = np.argwhere(refused)[0]  # the earliest, then the leftmost
        raise ValueError(f"values must be finite, found {_describe_value(df.iloc[first + row, col])} in column "
                         f"{df.columns[col]!r} at {index[first + row]} (position {first + row})")
    found = []
    for col, name in enumerate(df.columns):
        column = values[:, col]
        if fill is not None and np.isnan(used[:, col]).any():
            column = column.copy()
            column[first:] = _interpolated(used[:, col], index[first:], f"column {name!r}", rows)
        found.append(FrameSeries(name, column, index, offset))
    return found


def _listed(names) -> str:
    """Series named as a message lists them: series 'a', series 'a', 'b' and 'c'."""
    names = [repr(name) for name in names]
    return "series " + (names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}")


def _long(df, given, fill, rows: int, shortest: int, why: str, id_col, time_col, value_col) -> list[FrameSeries]:
    if len({id_col, time_col, value_col}) < 3:
        raise ValueError(f"id_col, time_col and value_col must be three columns, found {id_col!r}, {time_col!r} "
                         f"and {value_col!r}")
    times = df[time_col]
    if not (is_datetime64_any_dtype(times.dtype) or isinstance(times.dtype, pd.PeriodDtype)
            or is_integer_index(times.dtype)):
        raise ValueError(f"column {time_col!r} must hold timestamps (datetime64), periods or integers, found dtype "
                         f"{times.dtype}")
    _check_real(f"column {value_col!r}", df[value_col].dtype)
    if len(df) == 0:
        raise ValueError("the frame holds no series: it has no rows")
    codes, names = pd.factorize(df[id_col], sort=False)  # order of first appearance
    if (codes < 0).any():
        p = int(np.flatnonzero(codes < 0)[0])
        raise ValueError(f"column {id_col!r} must name a series on every row, found {df[id_col].iloc[p]!r} "
                         f"at position {p}")
    names = names.tolist()
    counts = np.bincount(codes, minlength=len(names))
    short = np.flatnonzero(counts < shortest)
    if short.size:
        listed = ", ".join(f"{names[i]!r} ({counts[i]})" for i in short)
        have = "series has" if short.size == 1 else "series have"
        reason = f", as {why}" if shortest < rows else ""
        raise ValueError(f"{short.size} {have} fewer than {shortest} rows: {listed}{reason}")

    stamps = pd.Index(times)
    values_all = df[value_col].to_numpy(dtype=np.float64, na_value=np.nan)
    refused_all = _refused(values_all, fill)  # once for every row, not per series
    stamps_i8 = ordinals(stamps)
    order = np.argsort(codes, kind="stable")  # each series' rows together, in frame order
    ends = np.cumsum(counts)
    found = []
    # Series that share their checked timestamps (thousands of meters on one calendar, say)
    # share one check: the offset found for those timestamps, by their bytes.
    offsets: dict[bytes, object] = {}
    for i, name in enumerate(names):
        at = order[ends[i] - counts[i]:ends[i]]  # frame positions of the series' rows
        index = stamps.take(at)
        checked = min(rows, len(at))  # a short series is checked over the rows it has
        first = len(at) - checked
        key = stamps_i8[at[first:]].tobytes()
        offset = offsets.get(key)
        if offset is None:
            offset = _checked_frequency(index[first:], given, f" of series {name!r}", lambda k: int(at[first + k]))
            offsets[key] = offset
        values = values_all[at]
        used = values[first:]
        refused = refused_all[at[first:]]
        if refused.any():
            row = first + int(np.flatnonzero(refused)[0])
            raise ValueError(f"values must be finite, found {_describe_value(df[value_col].iloc[at[row]])} in series "
                             f"{name!r} at {index[row]} (position {at[row]})")
        if fill is not None and np.isnan(used).any():
            values[first:] = _interpolated(used, index[first:], f"series {name!r}", checked)
        found.append(FrameSeries(name, values, index, offset))
    return found


def _check_distinct(columns) -> None:
    """Columns read as series (or as a long frame's ids, times and values) each have a name of their own:
    every result, score and interval is keyed by it."""
    counts = columns.value_counts(dropna=False, sort=False)
    repeated = counts[counts > 1]
    if len(repeated):
        listed = ", ".join(f"{name!r} ({count} columns)" for name, count in repeated.items())
        raise ValueError(f"the frame's columns must have different names, found {listed}")


def _check_real(what: str, dtype, hint: str = "") -> None:
    # bool would pass as 0/1 and complex would lose its imaginary part: neither is a series value.
    if not is_numeric_dtype(dtype) or is_bool_dtype(dtype) or is_complex_dtype(dtype):
        raise ValueError(f"{what} must hold real numbers, found dtype {dtype}{hint}")


def _given_offset(freq):
    if freq is None:
        return None
    try:
        return pd.tseries.frequencies.to_offset(freq)
    except (TypeError, ValueError) as e:
        raise ValueError(f"freq must be a pandas frequency such as 'H', 'B' or 'M', found {freq!r}: {e}") from None


def _checked_frequency(index, given, label: str, position):
    """The offset the index follows, or ValueError naming the first place it does not.

    position(k) is where index[k] lies in the frame.
    """
    rows = len(index)
    head = f"the last {rows} timestamps{label}"
    if index.hasnans:
        k = int(np.flatnonzero(index.isna())[0])
        raise ValueError(f"{head} must all be set, found NaT at position {position(k)}")
    rises = np.diff(ordinals(index)) > 0
    if not rises.all():
        k = int(np.flatnonzero(~rises)[0])
        raise ValueError(f"{head} must be strictly increasing, found {index[k]} (position {position(k)}) followed by "
                         f"{index[k + 1]} (position {position(k + 1)})")
    if is_integer_index(index):
        return _checked_steps(index, given, head, label, position)
    how = "given" if given is not None else "found"
    if isinstance(index, pd.PeriodIndex):
        offset = index.freq
        if given is not None and given != offset:
            raise ValueError(f"freq={given.freqstr!r} is not the frequency of the periods{label}, {offset.freqstr!r}")
        expected = pd.period_range(start=index[0], periods=rows, freq=offset)
    else:
        offset = given if given is not None else index.freq if index.freq is not None else inferred_calendar(index)
        try:
            expected = pd.date_range(start=index[0], periods=rows, freq=offset)
        except Exception as e:  # a local time the clock skips, a date out of range
            raise ValueError(f"{head} cannot follow freq {offset.freqstr!r} from {index[0]}: {e}") from None
    wrong = np.flatnonzero(expected.asi8 != index.asi8)
    if wrong.size:
        raise ValueError(_break(head, index, expected, int(wrong[0]), offset, how, position))
    return offset


def _checked_steps(index, given, head: str, label: str, position) -> IntegerIndex:
    """The IntegerIndex of increasing integers, or ValueError naming the first step off it."""
    if given is not None:
        raise ValueError(f"freq={given.freqstr!r} names a calendar, but the timestamps{label} are integers, which "
                         "follow none: leave freq out")
    values = [int(x) for x in index]
    step, k = integer_steps(values)
    if k is not None:
        raise ValueError(f"{head} must rise by one constant step, found a step of {step} except from {values[k - 1]} "
                         f"(position {position(k - 1)}) to {values[k]} (position {position(k)}), "
                         f"{values[k] - values[k - 1]} apart")
    return IntegerIndex(step)


def _break(head: str, index, expected, k: int, offset, how: str, position) -> str:
    """The message for timestamps that leave the frequency first at index[k]."""
    tick = isinstance(offset, pd.offsets.Tick) and not isinstance(index, pd.PeriodIndex)
    if how == "given":
        rule = f"must follow freq={offset.freqstr!r}"
    elif tick:
        rule = f"must rise by one constant step, found a step of {_describe_step(pd.Timedelta(offset))}"
    else:
        rule = f"must follow one frequency, found {offset.freqstr!r}"
    if k == 0:  # a calendar's range starts at its first date on or after index[0]
        return f"{head} {rule}, but the first, {index[0]} (position {position(0)}), is not one of its timestamps"
    a = f"{index[k - 1]} (position {position(k - 1)})"
    b = f"{index[k]} (position {position(k)})"
    if how == "given":
        return f"{head} {rule}, found {a} followed by {b}, where {expected[k]} was due"
    where = f"{_describe_step(index[k] - index[k - 1])} apart" if tick else f"where {expected[k]} was due"
    return f"{head} {rule} except from {a} to {b}, {where}"


def _refused(used: np.ndarray, fill) -> np.ndarray:
    """Where the checked values cannot be read: infinite or beyond float32 always, NaN unless filled."""
    with np.errstate(over="ignore", invalid="ignore"):  # overflow is what is looked for
        beyond = ~np.isfinite(used.astype(np.float32))
    return beyond if fill is None else beyond & ~np.isnan(used)


def _interpolated(used: np.ndarray, index, what: str, rows: int) -> np.ndarray:
    if np.isnan(used).all():
        raise ValueError(f"{what} has no value in its last {rows} rows to interpolate from")
    method = "time" if isinstance(index, pd.DatetimeIndex) else "linear"  # periods are evenly spaced
    return pd.Series(used, index=index).interpolate(method=method, limit_direction="both").to_numpy(np.float64)


def _describe_step(step) -> str:
    """1:00:00 or 1 day, 0:00:00 rather than pandas' 0 days 01:00:00."""
    return str(step.to_pytimedelta()) if step.value % 1000 == 0 else str(step)


def _describe_value(value) -> str:
    if value is pd.NA or value is None:
        return "a missing value (NA)"
    if np.isnan(value):
        return "NaN"
    if np.isinf(value):
        return repr(float(value))
    return f"{float(value)!r} (too large for float32)"
