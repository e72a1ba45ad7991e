"""The date column of a series file: ISO 8601 texts, or plain integers, an index without a calendar.

Dates are YYYY, YYYY-MM, YYYY-MM-DD, with a time HH, HH:MM, HH:MM:SS or HH:MM:SS.f after a
space or T, and a UTC offset Z or +HH:MM after a time; four-digit numbers alone are years where
they follow a calendar of years. DateColumn reads a column row by row; date_writer writes a
date in the shape of another (as future dates are written).
"""

from __future__ import annotations

import re
from datetime import datetime, timedelta, timezone
from typing import Callable

import numpy as np
import pandas as pd

from morv_patchtst.core.errors import ToolError
from morv_patchtst.series.row_chunks import RowChunks

# An integer index: up to 18 digits, so that every one and its next steps fit a 64-bit index.
_INTEGER = re.compile(r"[+-]?\d{1,18}", re.ASCII)
_YEAR = re.compile(r"\d{4}", re.ASCII)
_DATE = re.compile(r"(?P<y>\d{4})(?:-(?P<m>\d{2})(?:-(?P<d>\d{2})"
                   r"(?:(?P<sep>[T ])(?P<H>\d{2})(?::(?P<M>\d{2})(?::(?P<S>\d{2})(?P<f>\.\d{1,6})?)?)?"
                   r"(?P<tz>Z|[+-]\d{2}:\d{2}|[+-]\d{4})?)?)?)?", re.ASCII)
_EPOCH, _EPOCH_UTC = datetime(1970, 1, 1), datetime(1970, 1, 1, tzinfo=timezone.utc)
MICROSECOND = timedelta(microseconds=1)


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


def key_index(keys: np.ndarray, offsets: bool) -> pd.DatetimeIndex | None:
    """The dates of DateColumn keys as a pandas index (UTC where they carry offsets), or None beyond
    pandas' years."""
    try:
        index = pd.DatetimeIndex(keys.astype("datetime64[us]"))
    except (pd.errors.OutOfBoundsDatetime, OverflowError, ValueError):
        return None
    return index.tz_localize(timezone.utc) if offsets else index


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

    Each row is kept as an int64 key (packed_rows.PackedTimes): the integer, or the date's microseconds
    since 1970, in UTC where the dates carry offsets.
    """

    def __init__(self, path: str):
        self.path = path
        self.integers: bool | None = None  # None while undecided
        self.ambiguous = False  # every text was four digits
        self._keys = RowChunks(np.int64)
        self._count = 0
        self._tz: bool | None = None
        # The years (or integers) and lines of the four-digit texts read while undecided: every row so far.
        self._undecided, self._undecided_lines = RowChunks(np.int64), RowChunks(np.int64)
        self._decided_at: tuple[int, str] | None = None

    @property
    def kind(self) -> str:
        """What the keys hold (packed_rows.times_of): "integers", "dates" or "offsets" (dates with offsets)."""
        return "integers" if self.integers else "offsets" if self._tz else "dates"

    def read(self, line: int, text: str) -> int:
        """The position of a row's date among those read; DateFault where it is not of the column's kind."""
        position = self._count
        if self.integers is None:
            if _YEAR.fullmatch(text):
                self._undecided.append(int(text))
                self._undecided_lines.append(line)
                self._count += 1
                return position
            self._decide(_INTEGER.fullmatch(text) is not None, line, text)
        self._keys.append(self._parse(line, text))
        self._count += 1
        return position

    def finish(self) -> np.ndarray:
        """Every row's key, in the order read."""
        if self.integers is None:
            self.ambiguous = True
            # Year 0000 is no date: four-digit numbers from 0000 on are integers.
            years = self._undecided.finish()
            self._undecided.extend(years)
            self._decide(bool(years.size) and not years.min() > 0, None, None)
        return self._keys.finish()

    def as_integers(self, keys: np.ndarray) -> np.ndarray:
        """The keys of an ambiguous column's four-digit texts read as integers."""
        if self.integers:
            return keys
        return keys.astype("datetime64[us]").astype("datetime64[Y]").astype(np.int64) + 1970

    def _decide(self, integers: bool, line: int | None, text: str | None) -> None:
        self.integers, self._decided_at = integers, (line, text)
        values, lines = self._undecided.finish(), self._undecided_lines.finish()
        if not integers and values.size:
            if not values.min() > 0:
                at = int(np.argmax(values <= 0))
                self._parse(int(lines[at]), f"{int(values[at]):04d}")  # raises, as for any text not a date
            self._tz = False
            values = (values - 1970).astype("datetime64[Y]").astype("datetime64[us]").astype(np.int64)
        self._keys.extend(values)

    def _parse(self, line: int, text: str) -> int:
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
        return (when - (_EPOCH_UTC if self._tz else _EPOCH)) // MICROSECOND
