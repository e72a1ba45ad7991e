"""The date column of a series file: ISO 8601 texts, or plain integers, an index without a calendar.

Dates are YYYY, YYYY-MM, YYYY-MM-DD, with a time HH, HH:MM, HH:MM:SS or HH:MM:SS.f after a
space or T, and a UTC offset Z or +HH:MM after a time; four-digit numbers alone are years where
they follow a calendar of years. DateColumn reads a column row by row; date_writer writes a
date in the shape of another (as future dates are written).
"""

from __future__ import annotations

import re
from datetime import datetime, timezone
from typing import Callable

import pandas as pd

from morv_patchtst.core.errors import ToolError

# An integer index: up to 18 digits, so that every one and its next steps fit a 64-bit index.
_INTEGER = re.compile(r"[+-]?\d{1,18}", re.ASCII)
_YEAR = re.compile(r"\d{4}", re.ASCII)
_DATE = re.compile(r"(?P<y>\d{4})(?:-(?P<m>\d{2})(?:-(?P<d>\d{2})"
                   r"(?:(?P<sep>[T ])(?P<H>\d{2})(?::(?P<M>\d{2})(?::(?P<S>\d{2})(?P<f>\.\d{1,6})?)?)?"
                   r"(?P<tz>Z|[+-]\d{2}:\d{2}|[+-]\d{4})?)?)?)?", re.ASCII)


def parse_date(text: str) -> datetime | None:
    """The date of an ISO 8601 text of the shapes the files take (see the module), or None."""
    m = _DATE.fullmatch(text)
    if m is None:
        return None
    try:
        if m["d"] is None:
            return datetime(int(m["y"]), int(m["m"] or 1), 1)
        return datetime.fromisoformat(text)
    except ValueError:
        return None  # e.g. month 13 or 25 o'clock


def date_writer(text: str) -> Callable[[datetime], str]:
    """Writes a date in the shape of text: as many parts, the same separator, offset form."""
    m = _DATE.fullmatch(text)
    if m["m"] is None:
        return lambda t: f"{t.year:04d}"
    if m["d"] is None:
        return lambda t: f"{t.year:04d}-{t.month:02d}"
    if m["sep"] is None:
        return lambda t: t.date().isoformat()  # four-digit years before 1000 too, unlike strftime
    parts = "hours" if m["M"] is None else "minutes" if m["S"] is None else "seconds" if m["f"] is None \
        else "microseconds"
    tz = m["tz"]

    def write(t: datetime) -> str:
        text = t.replace(tzinfo=None).isoformat(m["sep"], parts)
        if tz is None:
            return text
        offset = t.strftime("%z")  # +HHMM
        if tz == "Z" and offset == "+0000":
            return text + "Z"
        return text + (offset if ":" not in tz and tz != "Z" else f"{offset[:3]}:{offset[3:]}")
    return write


def date_index(times: list[datetime]) -> pd.DatetimeIndex | None:
    """The dates as a pandas index (UTC where they carry offsets), or None beyond pandas' years."""
    try:
        if times[0].tzinfo is not None:
            return pd.DatetimeIndex([t.astimezone(timezone.utc) for t in times])
        return pd.DatetimeIndex(times)
    except (pd.errors.OutOfBoundsDatetime, OverflowError, ValueError):
        return None


def _date(path: str, line: int, text: str, first_tz: bool | None) -> datetime:
    when = parse_date(text)
    if when is None:
        among = " (integers index the rows only where every date is one)" if _INTEGER.fullmatch(text) else ""
        raise ToolError(f"{path}: line {line}: date {text!r} is not a valid date of the form YYYY-MM-DD HH:MM:SS "
                        f"or another ISO 8601 form (YYYY-MM-DD, YYYY-MM, YYYY-MM-DDTHH:MM+01:00, ...){among}")
    if first_tz is not None and (when.tzinfo is not None) != first_tz:
        has = "has" if when.tzinfo is not None else "has no"
        raise ToolError(f"{path}: line {line}: date {text!r} {has} UTC offset, unlike the first row's")
    return when


class DateFault(ToolError):
    """A date that cannot be read, with the file line it is on."""

    def __init__(self, line: int, message: str):
        super().__init__(message)
        self.line = line


class DateColumn:
    """A date column read row by row: ISO 8601 dates, or plain integers, an index without a calendar.

    A four-digit text is either, a year or an integer: the first text that is not one decides which
    the column holds, and the four-digit texts before it are read that way. A column of four-digit
    texts alone is ambiguous: it holds years where they are dates (not year 0000), and column_calendars
    takes them for integers where they do not follow a calendar of years but rise by one step as
    integers. Every later text must be of the same kind.
    """

    def __init__(self, path: str):
        self.path = path
        self.integers: bool | None = None  # None while undecided
        self.ambiguous = False  # every text was four digits
        self.times: list = []
        self._tz: bool | None = None
        self._undecided: list[tuple[int, int, str]] = []  # (position, line, text) of four-digit texts
        self._decided_at: tuple[int, str] | None = None

    def read(self, line: int, text: str) -> int:
        """The position of a row's date among those read; DateFault where it is not of the column's kind."""
        position = len(self.times)
        if self.integers is None:
            if _YEAR.fullmatch(text):
                self._undecided.append((position, line, text))
                self.times.append(None)
                return position
            self._decide(_INTEGER.fullmatch(text) is not None, line, text)
        self.times.append(self._parse(line, text))
        return position

    def finish(self) -> list:
        """Every row's date (a datetime) or integer, in the order read."""
        if self.integers is None:
            self.ambiguous = True
            # Year 0000 is no date: four-digit numbers from 0000 on are integers.
            years = all(parse_date(t) is not None for _, _, t in self._undecided)
            self._decide(not years, None, None)
        return self.times

    def as_integers(self) -> list[int]:
        """The four-digit texts of an ambiguous column as integers."""
        return [t.year for t in self.times] if not self.integers else list(self.times)

    def _decide(self, integers: bool, line: int | None, text: str | None) -> None:
        self.integers, self._decided_at = integers, (line, text)
        for position, at, undecided in self._undecided:
            self.times[position] = self._parse(at, undecided)
        self._undecided = []

    def _parse(self, line: int, text: str):
        if self.integers:
            if _INTEGER.fullmatch(text) is None:
                at, first = self._decided_at
                raise DateFault(line, f"{self.path}: line {line}: date {text!r} is not an integer, unlike the dates "
                                       f"before it (line {at}: {first!r}); a date column holds dates or integers, "
                                       "not both")
            return int(text)
        try:
            when = _date(self.path, line, text, self._tz)
        except ToolError as e:
            raise DateFault(line, str(e)) from None
        self._tz = when.tzinfo is not None
        return when
