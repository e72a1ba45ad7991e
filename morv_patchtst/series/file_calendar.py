"""The calendar a series file's dates follow, or the first row off it with its file line.

Every row of a series must lie on one regular calendar: a fixed step (hourly, 15 minutes,
daily...) or any calendar pandas can name, given with --freq or inferred from the dates
(calendar.inferred_calendar, as for a frame); integers must rise by one constant step instead.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from datetime import timedelta, timezone
from typing import Callable

import numpy as np
import pandas as pd

from morv_patchtst.series.calendar import IntegerIndex, first_off, inferred_calendar, integer_steps, named_calendar
from morv_patchtst.series.dates import MICROSECOND, DateColumn, date_writer, key_index
from morv_patchtst.series.packed_rows import Packed, date_texts, file_lines


@dataclass
class FileCalendar:
    """The calendar of a file's dates: its pandas offset (or IntegerIndex), and the step between
    consecutive dates where that is fixed."""
    freq: object
    step: timedelta | None


def _calendar(path: str, texts: Packed, keys: np.ndarray, lines: Packed, given, label: str = "",
              kind: str = "dates") -> tuple[FileCalendar | None, tuple[int, str] | None]:
    """The calendar the dates (or integers) follow, or the first break as (line, message); keys as
    DateColumn keeps them, the steps between dates in microseconds."""
    n = len(keys)

    def follows(k: int) -> str:
        return f"{path}: line {lines[k]}: {texts[k]} follows {texts[k - 1]} (line {lines[k - 1]}){label}"

    if kind == "integers":
        return _integer_calendar(path, texts, keys.tolist(), lines, given, follows)
    if n < 2:
        return FileCalendar(given, None), None
    gaps = np.diff(keys)
    first_gap = timedelta(microseconds=int(gaps[0]))
    if first_gap <= timedelta(0):
        return None, (lines[1], f"{follows(1)}; the dates must increase")
    equal = bool((gaps == gaps[0]).all())
    index = key_index(keys, kind == "offsets")

    def first_gap_other_than(step: timedelta) -> int | None:
        """The row after the first gap that is not step (from 1), or None."""
        other = np.flatnonzero(gaps != step // MICROSECOND)
        return int(other[0]) + 1 if other.size else None

    if given is not None:
        if isinstance(given, pd.offsets.Tick):
            step = pd.Timedelta(given).to_pytimedelta()
            k = first_gap_other_than(step)
            if k is not None:
                return None, (lines[k], f"{follows(k)}, expected a step of {step} (--freq {given.freqstr})")
            return FileCalendar(given, step), None
        if index is None:
            return None, (lines[0], f"{path}: line {lines[0]}: dates beyond the years pandas can hold "
                                    f"(1677 to 2262) need a fixed step, not --freq {given.freqstr}")
        return _on_calendar(path, texts, lines, index, given, f"--freq {given.freqstr}", follows)

    if equal:
        freq = None
        if index is not None and n >= 3:
            freq = named_calendar(index)
        if freq is None:
            freq = pd.tseries.frequencies.to_offset(pd.Timedelta(first_gap))
        return FileCalendar(freq, first_gap), None

    if index is not None and n >= 3:
        named = named_calendar(index)
        if named is not None:
            return FileCalendar(named, None), None
        candidate = inferred_calendar(index, longest=True)  # the calendar most of the file follows
    else:
        values, counts = np.unique(gaps, return_counts=True)
        candidate = pd.tseries.frequencies.to_offset(pd.Timedelta(microseconds=int(values[np.argmax(counts)])))
    if isinstance(candidate, pd.offsets.Tick):
        step = pd.Timedelta(candidate).to_pytimedelta()
        same = np.flatnonzero(gaps == step // MICROSECOND)
        pair = int(same[0]) + 1 if same.size else None
        k = first_gap_other_than(step)
        where = "" if pair is None else f" as between lines {lines[pair - 1]} and {lines[pair]}"
        return None, (lines[k], f"{follows(k)}, expected a step of {step}{where}")
    return _on_calendar(path, texts, lines, index, candidate, f"freq {candidate.freqstr}", follows)


def _integer_calendar(path: str, texts: list[str], times: list[int], lines: list[int], given,
                      follows: Callable[[int], str]) -> tuple[FileCalendar | None, tuple[int, str] | None]:
    """The step integers rise by (integer_steps, as for a frame), or the first break."""
    if given is not None:
        return None, (lines[0], f"{path}: line {lines[0]}: --freq {given.freqstr} names a calendar, but the dates "
                                f"are integers ({texts[0]}), which follow none")
    if len(times) > 1 and times[1] <= times[0]:
        return None, (lines[1], f"{follows(1)}; the dates must increase")
    step, k = integer_steps(times)
    if k is None:
        return FileCalendar(IntegerIndex(step), None), None
    pair = next(j for j in range(1, len(times)) if times[j] - times[j - 1] == step)
    return None, (lines[k], f"{follows(k)}, expected {times[k - 1] + step}: a step of {step} as between lines "
                            f"{lines[pair - 1]} and {lines[pair]}")


def _on_calendar(path, texts, lines, index, offset, how: str, follows):
    expected, k = first_off(index, offset)
    if k is None:
        return FileCalendar(offset, None), None
    if k == 0:
        return None, (lines[0], f"{path}: line {lines[0]}: {texts[0]} is not a date of {how}")
    due = expected[k].to_pydatetime()
    if index.tz is not None:
        due = due.astimezone(timezone.utc)
    return None, (lines[k], f"{follows(k)}, expected {date_writer(texts[k])(due)} by {how}")


def column_calendars(path: str, stamps: DateColumn, parts: list[tuple[slice, np.ndarray, np.ndarray, str]],
                     given, order: np.ndarray | None = None) -> tuple[str, np.ndarray, list[tuple]]:
    """The calendar each part of a date column follows, or its first break: the parts are rows of the
    column (in the order of the rows read, or of the row numbers order), with their date texts, their
    lines and their label in messages. Four-digit numbers alone that follow no calendar of years are
    read as integers, where they rise by one step as such or longer than as years (a break is reported
    where the file leaves what it follows longest). Returns the kind of times the rows hold
    (packed_rows.times_of), every row's key in the parts' order, and each part's (FileCalendar, None) or
    (None, its first break as (line, message))."""
    every = stamps.finish()
    if order is not None:
        every = every[order]

    def read(keys: np.ndarray, kind: str, given) -> list:
        return [_calendar(path, date_texts(texts), keys[rows], file_lines(lines), given, label, kind)
                for rows, texts, lines, label in parts]

    def first_break(reading: list) -> float:
        return min((broken[0] for _, broken in reading if broken is not None), default=math.inf)

    found = read(every, stamps.kind, given)
    if stamps.ambiguous and not stamps.integers and given is None and first_break(found) < math.inf:
        integers = stamps.as_integers(every)
        counted = read(integers, "integers", None)
        if first_break(counted) > first_break(found):
            return "integers", integers, counted
    return stamps.kind, every, found
