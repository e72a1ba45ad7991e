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
from morv_patchtst.series.dates import DateColumn, date_index, date_writer


@dataclass
class FileCalendar:
    """The calendar of a file's dates: its pandas offset (or IntegerIndex), and the step between
    consecutive dates where that is fixed."""
    freq: object
    step: timedelta | None


def _calendar(path: str, texts: list[str], times: list, lines: list[int], given,
              label: str = "", integers: bool = False) -> tuple[FileCalendar | None, tuple[int, str] | None]:
    """The calendar the dates (or integers) follow, or the first break as (line, message)."""
    n = len(times)

    def follows(k: int) -> str:
        return f"{path}: line {lines[k]}: {texts[k]} follows {texts[k - 1]} (line {lines[k - 1]}){label}"

    if integers:
        return _integer_calendar(path, texts, times, lines, given, follows)
    if n < 2:
        return FileCalendar(given, None), None
    first_gap = times[1] - times[0]
    if first_gap <= timedelta(0):
        return None, (lines[1], f"{follows(1)}; the dates must increase")
    gaps = [b - a for a, b in zip(times, times[1:])]
    equal = all(g == first_gap for g in gaps)
    index = date_index(times)

    if given is not None:
        if isinstance(given, pd.offsets.Tick):
            step = pd.Timedelta(given).to_pytimedelta()
            for k, g in enumerate(gaps, start=1):
                if g != step:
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
        values, counts = np.unique(np.array([g // timedelta(microseconds=1) for g in gaps]), return_counts=True)
        candidate = pd.tseries.frequencies.to_offset(pd.Timedelta(microseconds=int(values[np.argmax(counts)])))
    if isinstance(candidate, pd.offsets.Tick):
        step = pd.Timedelta(candidate).to_pytimedelta()
        pair = next((k for k, g in enumerate(gaps, start=1) if g == step), None)
        k = next(k for k, g in enumerate(gaps, start=1) if g != step)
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


def column_calendars(path: str, stamps: DateColumn, parts: list[tuple[list[str], object, list[int], str]],
                     given) -> list[tuple[list, FileCalendar | None, tuple[int, str] | None]]:
    """The times of each part of a date column (its date texts, their positions among the stamps, their
    lines and its label in messages) with the calendar they follow or their first break. Four-digit
    numbers alone that follow no calendar of years are read as integers, where they rise by one step
    as such or longer than as years (a break is reported where the file leaves what it follows longest)."""
    every = stamps.finish()

    def read(times: list, integers: bool, given) -> list:
        out = []
        for dates, positions, lines, label in parts:
            mine = [times[p] for p in positions]
            out.append((mine, *_calendar(path, dates, mine, lines, given, label, integers)))
        return out

    def first_break(reading: list) -> float:
        return min((broken[0] for *_, broken in reading if broken is not None), default=math.inf)

    found = read(every, bool(stamps.integers), given)
    if stamps.ambiguous and not stamps.integers and given is None and first_break(found) < math.inf:
        counted = read(stamps.as_integers(), True, None)
        if first_break(counted) > first_break(found):
            return counted
    return found
