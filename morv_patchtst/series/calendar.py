"""The calendars series follow, as frames and files alike find them.

A calendar is a pandas offset (hourly, business days B, weekly W-FRI, month ends M, ...) or, for
timestamps that are plain integers, an IntegerIndex: no calendar, only the step they rise by.
inferred_calendar is the one inference of a calendar from timestamps; integer_steps finds the
step of integers; to_offset reads a frequency's name.
"""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass

import numpy as np
import pandas as pd

# Rows per piece when a calendar is voted on piece by piece: enough for pandas to tell
# business days from days, few enough that one break spoils only one piece.
PIECE = 24
# Pieces of each length that vote on the calendar of a file's irregular dates.
MOST_PIECES = 200
# pandas 2 names for ends of periods, which this pandas may spell without the E.
_END_ALIASES = {"ME": "M", "QE": "Q", "YE": "A", "BME": "BM", "BQE": "BQ", "BYE": "BA", "SME": "SM"}


@dataclass(frozen=True)
class IntegerIndex:
    """The calendar of a series indexed by plain integers: none, only the step they rise by. It
    repeats no season, and its next timestamps are the last plus one step, two steps, ..."""

    step: int = 1

    @property
    def freqstr(self) -> str:
        return f"integers by {self.step}"

    def __str__(self) -> str:
        return self.freqstr


def integer_steps(values: list[int]) -> tuple[int, int | None]:
    """The step of increasing integers, the rise most of them follow (the smallest of equally many; 1 for
    a single value), and the first position k >= 1 whose value is not the one before plus the step
    (None: none is). Gaps that do not rise are breaks, never the step."""
    gaps = [b - a for a, b in zip(values, values[1:])]
    rises = Counter(g for g in gaps if g > 0)
    if not rises:
        return 1, 1 if gaps else None
    step = min(rises, key=lambda g: (-rises[g], g))
    return step, next((k for k, g in enumerate(gaps, start=1) if g != step), None)


def to_offset(freq: str):
    """The pandas offset of a frequency name, taking pandas 2's ME, QE and YE too."""
    try:
        return pd.tseries.frequencies.to_offset(freq)
    except (TypeError, ValueError):
        pass
    head, dash, anchor = freq.partition("-")
    digits = len(head) - len(head.lstrip("0123456789"))
    base = head[digits:]
    if base in _END_ALIASES:
        try:
            return pd.tseries.frequencies.to_offset(head[:digits] + _END_ALIASES[base] + dash + anchor)
        except (TypeError, ValueError):
            pass
    raise ValueError(f"{freq!r} is not a pandas frequency such as H, D, B, W-SUN, M or Q")


def named_calendar(index):
    """pandas' calendar for the whole index (an offset), or None where it names none."""
    name = pd.infer_freq(index)
    return None if name is None else to_offset(name)


def inferred_calendar(index, *, longest: bool = False):
    """The calendar timestamps follow: pandas' for the whole index; where they break, the one pieces of
    them follow, so that the break is reported where it is; else their most common step.

    A frame (longest=False) takes the calendar most pieces of PIECE rows follow. A file (longest=True)
    first takes, of the calendars of pieces of PIECE, 12, 6 and 3 rows, the one followed furthest from
    its first row, then the most voted: its messages name the line where it leaves what it follows
    longest."""
    named = named_calendar(index)
    if named is not None:
        return named
    if longest:
        votes = _votes(index, (PIECE, 12, 6, 3), MOST_PIECES)
        if votes:
            return to_offset(max(votes, key=lambda name: (_followed(index, to_offset(name)), votes[name])))
    votes = _votes(index, (PIECE,))
    if votes:
        return to_offset(votes.most_common(1)[0][0])
    steps, counts = np.unique(np.diff(index.asi8), return_counts=True)
    return pd.tseries.frequencies.to_offset(pd.Timedelta(int(steps[np.argmax(counts)])))


def _votes(index, pieces: tuple[int, ...], most: int | None = None) -> Counter:
    """How many pieces of each length pandas infers each calendar for (at most about `most` pieces of
    a length, evenly spread); pieces it names none for are not counted."""
    votes: Counter = Counter()
    for piece in pieces:
        starts = range(0, len(index) - 2, piece)  # every piece holds 3 timestamps or more
        if most is not None:
            starts = starts[:: max(1, len(starts) // most)]
        for s in starts:
            votes[pd.infer_freq(index[s:s + piece])] += 1
    votes.pop(None, None)
    return votes


def first_off(index: pd.DatetimeIndex, offset) -> tuple[pd.DatetimeIndex, int | None]:
    """The calendar's dates from the first date on, and where the dates first leave them (None: never)."""
    expected = pd.date_range(start=index[0], periods=len(index), freq=offset)
    wrong = np.flatnonzero(expected.asi8 != index.asi8)
    return expected, int(wrong[0]) if wrong.size else None


def _followed(index: pd.DatetimeIndex, offset) -> int:
    """How many of the first dates follow the calendar from the first."""
    k = first_off(index, offset)[1]
    return len(index) if k is None else k
