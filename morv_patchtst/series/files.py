"""Reading series files of any shape: a wide CSV of K value columns, or a long CSV of many series.

A wide CSV has a header, a date column first and any number of value columns. A long CSV
(--long ID,DATE,VALUE) has a row per series and timestamp, named by those three columns;
any other column is ignored. Dates are ISO 8601 texts (YYYY, YYYY-MM, YYYY-MM-DD, with a
time HH, HH:MM, HH:MM:SS or HH:MM:SS.f after a space or T, and a UTC offset Z or +HH:MM
after a time), or plain integers, an index without a calendar (four-digit numbers alone
are years where they follow a calendar of years); values are plain ASCII decimals, read
exactly as Python's float() reads them.

Every row of a series must lie on one regular calendar: a fixed step (hourly, 15 minutes,
daily...) or any calendar pandas can name (business days B, weekly W-FRI, month ends M,
month starts MS, quarters Q...), given with --freq or inferred from the dates; integers must
rise by one constant step instead (1 usually), and have no season. The first row off that
calendar is refused with its file line. Missing values (an empty field, NA,
NaN, null...) are refused with their line and column, or interpolated in time with
--fill interpolate.

Each row keeps its date text as written in the file; timestamps after the file's end
(future_dates) are written in the shape of the file's last date: 2020-01 months stay
2020-01, date-only dates stay date-only, date-times keep their separator, precision and
UTC offset (YYYY-MM-DD HH:MM:SS for ETT files); integers are written plainly, or zero-padded
to the last one's width where it is (0099, 0100, ...).
"""

from __future__ import annotations

import argparse
import csv
import math
import re
from collections import Counter
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from typing import Callable

import numpy as np
import pandas as pd

from morv_patchtst.core.errors import ToolError
from morv_patchtst.series import frames

# Smallest magnitude that rounds to infinity in float32: 2^128 minus half a unit in the last place.
FLOAT32_OVERFLOW = 2.0**128 - 2.0**103
FILLS = ("interpolate",)
# Texts that mean "no value here" in the exports of R, pandas, spreadsheets and databases.
MISSING = frozenset(["", "NA", "N/A", "n/a", "#N/A", "NaN", "nan", "-nan", "-NaN", "NULL", "null", "None", "<NA>", "."])

# ASCII only: strptime and float() also take other scripts' digits, float() "1_000" and "inf".
_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", re.ASCII)
# An integer index: up to 18 digits, so that every one and its next steps fit a 64-bit index.
_INTEGER = re.compile(r"[+-]?\d{1,18}", re.ASCII)
_YEAR = re.compile(r"\d{4}", re.ASCII)
_DATE = re.compile(r"(?P<y>\d{4})(?:-(?P<m>\d{2})(?:-(?P<d>\d{2})"
                   r"(?:(?P<sep>[T ])(?P<H>\d{2})(?::(?P<M>\d{2})(?::(?P<S>\d{2})(?P<f>\.\d{1,6})?)?)?"
                   r"(?P<tz>Z|[+-]\d{2}:\d{2}|[+-]\d{4})?)?)?)?", re.ASCII)
# pandas 2 names for ends of periods, which this pandas may spell without the E.
# Pieces of each length that vote on the calendar of irregular dates.
_MOST_PIECES = 200
_END_ALIASES = {"ME": "M", "QE": "Q", "YE": "A", "BME": "BM", "BQE": "BQ", "BYE": "BA", "SME": "SM"}


@dataclass(frozen=True)
class SeriesFormat:
    """How to read a series file: its layout, its calendar and what to do with missing values."""
    long: tuple[str, str, str] | None = None  # id, date and value column names of a long CSV
    freq: str | None = None  # a pandas frequency; None: inferred from the dates
    fill: str | None = None  # None: a missing value is refused; "interpolate": filled in time


@dataclass
class Series:
    """One table of K >= 1 series on one calendar, every row of the file, oldest first."""
    dates: list[str]  # each row's date text as in the file
    values: np.ndarray  # [rows][K] float32
    columns: list[str]  # K names: the value columns, or a long CSV's ids
    lines: list[int] = field(default_factory=list)  # file line of each row, for messages
    step: timedelta | None = None  # between consecutive dates when fixed; None for calendars, integers and 1 row
    # The pandas offset of the calendar, or the frames.IntegerIndex of integers; None for a single row
    # of dates without --freq.
    freq: object = None
    times: list = field(default_factory=list, repr=False)  # each row's date (a datetime) or integer, parsed


# --- command line ---------------------------------------------------------------------------

def add_series_options(parser: argparse.ArgumentParser) -> None:
    """--long, --freq and --fill, as every tool that reads a series file takes them."""
    parser.add_argument("--long", type=_long_names, metavar="ID,DATE,VALUE",
                        help="the CSV holds many series as rows: the names of its id, date and value columns")
    parser.add_argument("--freq", type=_freq_option, metavar="F",
                        help="the series' pandas frequency (H, 15T, D, B, W-SUN, M, MS, Q, ...); "
                             "default: inferred from the dates")
    parser.add_argument("--fill", choices=FILLS,
                        help="fill missing values by interpolating in time (default: refuse them)")


def series_format(args: argparse.Namespace) -> SeriesFormat:
    """The SeriesFormat of parsed arguments that have the three options."""
    return SeriesFormat(long=args.long, freq=args.freq, fill=args.fill)


def format_record(fmt: SeriesFormat) -> dict:
    """The options of a SeriesFormat that differ from the defaults, as a split record keeps them."""
    out: dict = {}
    if fmt.long is not None:
        out["long"] = list(fmt.long)
    if fmt.freq is not None:
        out["freq"] = fmt.freq
    if fmt.fill is not None:
        out["fill"] = fmt.fill
    return out


def format_of_record(record: dict | None) -> SeriesFormat:
    """The SeriesFormat a split record keeps (format_record's inverse); none: a plain wide CSV."""
    return SeriesFormat(**{k: tuple(v) if isinstance(v, list) else v for k, v in (record or {}).items()})


def _long_names(text: str) -> tuple[str, str, str]:
    names = [n.strip() for n in text.split(",")]
    if len(names) != 3 or not all(names) or len(set(names)) != 3:
        raise argparse.ArgumentTypeError(f"expected three different column names ID,DATE,VALUE, found {text!r}")
    return names[0], names[1], names[2]


def _freq_option(text: str) -> str:
    try:
        to_offset(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return text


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


# --- dates ---------------------------------------------------------------------------------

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


def _style(text: str) -> Callable[[datetime], str]:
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


@dataclass
class _Calendar:
    freq: object
    step: timedelta | None


def _to_index(times: list[datetime]) -> pd.DatetimeIndex | None:
    """The dates as a pandas index (UTC where they carry offsets), or None beyond pandas' years."""
    try:
        if times[0].tzinfo is not None:
            return pd.DatetimeIndex([t.astimezone(timezone.utc) for t in times])
        return pd.DatetimeIndex(times)
    except (pd.errors.OutOfBoundsDatetime, OverflowError, ValueError):
        return None


def _calendar(path: str, texts: list[str], times: list, lines: list[int], given,
              label: str = "", integers: bool = False) -> tuple[_Calendar | None, tuple[int, str] | None]:
    """The calendar the dates (or integers) follow, or the first break as (line, message)."""
    n = len(times)

    def follows(k: int) -> str:
        return f"{path}: line {lines[k]}: {texts[k]} follows {texts[k - 1]} (line {lines[k - 1]}){label}"

    if integers:
        return _integer_calendar(path, texts, times, lines, given, follows)
    if n < 2:
        return _Calendar(given, None), None
    first_gap = times[1] - times[0]
    if first_gap <= timedelta(0):
        return None, (lines[1], f"{follows(1)}; the dates must increase")
    gaps = [b - a for a, b in zip(times, times[1:])]
    equal = all(g == first_gap for g in gaps)
    index = _to_index(times)

    if given is not None:
        if isinstance(given, pd.offsets.Tick):
            step = pd.Timedelta(given).to_pytimedelta()
            for k, g in enumerate(gaps, start=1):
                if g != step:
                    return None, (lines[k], f"{follows(k)}, expected a step of {step} (--freq {given.freqstr})")
            return _Calendar(given, step), None
        if index is None:
            return None, (lines[0], f"{path}: line {lines[0]}: dates beyond the years pandas can hold "
                                    f"(1677 to 2262) need a fixed step, not --freq {given.freqstr}")
        return _on_calendar(path, texts, lines, index, given, f"--freq {given.freqstr}", follows)

    if equal:
        freq = None
        if index is not None and n >= 3:
            name = pd.infer_freq(index)
            freq = to_offset(name) if name else None
        if freq is None:
            freq = pd.tseries.frequencies.to_offset(pd.Timedelta(first_gap))
        return _Calendar(freq, first_gap), None

    if index is not None and n >= 3:
        name = pd.infer_freq(index)
        if name is not None:
            freq = to_offset(name)
            return _Calendar(freq, None), None
        candidate = _voted(index)  # the calendar most of the file follows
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
                      follows: Callable[[int], str]) -> tuple[_Calendar | None, tuple[int, str] | None]:
    """The step integers rise by (frames.integer_steps, as for a frame), or the first break."""
    if given is not None:
        return None, (lines[0], f"{path}: line {lines[0]}: --freq {given.freqstr} names a calendar, but the dates "
                                f"are integers ({texts[0]}), which follow none")
    if len(times) > 1 and times[1] <= times[0]:
        return None, (lines[1], f"{follows(1)}; the dates must increase")
    step, k = frames.integer_steps(times)
    if k is None:
        return _Calendar(frames.IntegerIndex(step), None), None
    pair = next(j for j in range(1, len(times)) if times[j] - times[j - 1] == step)
    return None, (lines[k], f"{follows(k)}, expected {times[k - 1] + step}: a step of {step} as between lines "
                            f"{lines[pair - 1]} and {lines[pair]}")


def _voted(index: pd.DatetimeIndex):
    """The calendar irregular dates follow longest from their first row, so that the break is
    reported where it is.

    The calendars voted for are those pandas infers for pieces of the dates (long pieces, and
    short ones for short files); of those, the one followed furthest wins, then the most voted.
    """
    votes: Counter = Counter()
    for piece in (frames.PIECE, 12, 6, 3):
        starts = range(0, len(index) - 2, piece)
        for s in starts[:: max(1, len(starts) // _MOST_PIECES)]:
            if len(index[s:s + piece]) >= 3:
                votes[pd.infer_freq(index[s:s + piece])] += 1
    votes.pop(None, None)
    if not votes:
        return frames._inferred(index)  # the most common step
    return to_offset(max(votes, key=lambda name: (_followed(index, to_offset(name)), votes[name])))


def _first_off(index: pd.DatetimeIndex, offset) -> tuple[pd.DatetimeIndex, int | None]:
    """The calendar's dates from the first date on, and where the dates first leave them (None: never)."""
    expected = pd.date_range(start=index[0], periods=len(index), freq=offset)
    wrong = np.flatnonzero(expected.asi8 != index.asi8)
    return expected, int(wrong[0]) if wrong.size else None


def _followed(index: pd.DatetimeIndex, offset) -> int:
    """How many of the first dates follow the calendar from the first."""
    k = _first_off(index, offset)[1]
    return len(index) if k is None else k


def _on_calendar(path, texts, lines, index, offset, how: str, follows):
    expected, k = _first_off(index, offset)
    if k is None:
        return _Calendar(offset, None), None
    if k == 0:
        return None, (lines[0], f"{path}: line {lines[0]}: {texts[0]} is not a date of {how}")
    due = expected[k].to_pydatetime()
    if index.tz is not None:
        due = due.astimezone(timezone.utc)
    return None, (lines[k], f"{follows(k)}, expected {_style(texts[k])(due)} by {how}")


def future_dates(series: Series, h: int) -> list[str]:
    """The h timestamps after the series' last row, written in the shape of its last date.

    OverflowError when they run past year 9999 (or the years pandas holds, for calendars).
    """
    if h <= 0:
        return []
    if isinstance(series.freq, frames.IntegerIndex):
        # Zero-padded integers (0007) stay as wide; others are written plainly.
        last = series.dates[-1].lstrip("+-")
        width = len(last) if len(last) > 1 and last.startswith("0") else 0
        return [str(series.times[-1] + series.freq.step * (i + 1)).zfill(width) for i in range(h)]
    if series.freq is None:
        raise ToolError("a series of one row has no calendar to continue; give --freq")
    last = series.times[-1]
    write = _style(series.dates[-1])
    if series.step is not None:
        return [write(last + series.step * (i + 1)) for i in range(h)]
    try:
        start = pd.Timestamp(last.astimezone(timezone.utc) if last.tzinfo is not None else last)
        out = pd.date_range(start=start, periods=h + 1, freq=series.freq)[1:]
    except (pd.errors.OutOfBoundsDatetime, OverflowError, ValueError) as e:
        raise OverflowError(str(e)) from None
    times = [t.to_pydatetime() for t in out]
    if last.tzinfo is not None:
        times = [t.astimezone(last.tzinfo) for t in times]
    return [write(t) for t in times]


def describe_freq(series: Series) -> str:
    """The calendar in words for messages: a step such as 1:00:00, else freq 'B' (integers by 1)."""
    if isinstance(series.freq, frames.IntegerIndex):
        return str(series.freq)
    return str(series.step) if series.step is not None else f"freq {series.freq.freqstr}"


# --- values --------------------------------------------------------------------------------

def _is_number(text: str) -> bool:
    """A plain ASCII decimal, with an optional exponent; spaces or tabs around it are allowed."""
    return _NUMBER.fullmatch(text.strip(" \t")) is not None


def _value(text: str) -> tuple[float, str | None]:
    """The value of a field and what is wrong with it, if anything ("missing" for a missing value)."""
    if text.strip(" \t") in MISSING:
        return math.nan, "missing"
    if not _is_number(text):
        try:
            finite = math.isfinite(float(text))
        except ValueError:
            finite = True
        return math.nan, "not a decimal number" if finite else "not a finite float32 number"
    value = float(text)
    # Windows carry float32: anything from FLOAT32_OVERFLOW up would round to infinity.
    if not abs(value) < FLOAT32_OVERFLOW:
        return math.nan, "not a finite float32 number"
    return value, None


class _Faults:
    """The earliest fault of a file by line: value faults are kept while the reading goes on,
    so that a calendar break found only at the end is still reported if it comes first."""

    def __init__(self) -> None:
        self.first: tuple[int, str] | None = None

    def add(self, line: int, message: str) -> None:
        if self.first is None or line < self.first[0]:
            self.first = (line, message)

    def now(self, line: int, message: str) -> ToolError:
        self.add(line, message)
        return ToolError(self.first[1])

    def raise_any(self) -> None:
        if self.first is not None:
            raise ToolError(self.first[1])


def _value_fault(path: str, line: int, text: str, what: str, where: str, fill: str | None) -> str | None:
    if what == "missing":
        if fill is not None:
            return None
        return (f"{path}: line {line}: value {text!r} in {where} is missing "
                "(--fill interpolate fills missing values in time)")
    return f"{path}: line {line}: value {text!r} in {where} is {what}"


def _filled(path: str, values: np.ndarray, times: list, columns: list[str], what: str) -> np.ndarray:
    """values with each column's NaN interpolated in time (nearest value at the ends)."""
    holes = np.isnan(values)
    if not holes.any():
        return values
    # Integers rise by one step: interpolating by position is interpolating in their time.
    index = None if isinstance(times[0], int) else _to_index(times)
    out = values.astype(np.float64)
    for k in np.flatnonzero(holes.any(axis=0)):
        if holes[:, k].all():
            raise ToolError(f"{path}: {what} {columns[k]} has no value to interpolate from")
        column = pd.Series(out[:, k], index=index if index is not None else None)
        method = "time" if index is not None else "linear"
        out[:, k] = column.interpolate(method=method, limit_direction="both").to_numpy(np.float64)
    return out.astype(np.float32)


# --- files ---------------------------------------------------------------------------------

def _rows(path: str):
    """(line, fields) of every non-blank line, the line of its first physical line."""
    try:
        # utf-8-sig: spreadsheet exports often start with a byte-order mark.
        with open(path, newline="", encoding="utf-8-sig") as f:
            reader = csv.reader(f)
            line = 1
            try:
                for row in reader:
                    if row:
                        yield line, row
                    line = reader.line_num + 1
            except csv.Error as e:
                raise ToolError(f"{path}: line {reader.line_num}: {e}") from e
    except OSError as e:
        raise ToolError(f"{path}: {e.strerror}") from e
    except UnicodeDecodeError as e:
        raise ToolError(f"{path}: not a UTF-8 text file") from e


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


class _DateFault(ToolError):
    """A date that cannot be read, with the file line it is on."""

    def __init__(self, line: int, message: str):
        super().__init__(message)
        self.line = line


class _Stamps:
    """A date column read row by row: ISO 8601 dates, or plain integers, an index without a calendar.

    A four-digit text is either, a year or an integer: the first text that is not one decides which
    the column holds, and the four-digit texts before it are read that way. A column of four-digit
    texts alone is ambiguous: it holds years where they are dates (not year 0000), and _calendars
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
        """The position of a row's date among those read; _DateFault where it is not of the column's kind."""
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
                raise _DateFault(line, f"{self.path}: line {line}: date {text!r} is not an integer, unlike the dates "
                                       f"before it (line {at}: {first!r}); a date column holds dates or integers, "
                                       "not both")
            return int(text)
        try:
            when = _date(self.path, line, text, self._tz)
        except ToolError as e:
            raise _DateFault(line, str(e)) from None
        self._tz = when.tzinfo is not None
        return when


def _calendars(path: str, stamps: _Stamps, parts: list[tuple[list[str], object, list[int], str]],
               given) -> list[tuple[list, _Calendar | None, tuple[int, str] | None]]:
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


def _header(path: str, rows) -> tuple[int, list[str]]:
    for line, row in rows:
        return line, [c.strip() for c in row]
    raise ToolError(f"{path}: empty file")


def _read_wide(path: str, fmt: SeriesFormat) -> Series:
    rows = _rows(path)
    line, header = _header(path, rows)
    if len(header) < 2:
        raise ToolError(f"{path}: line {line}: header has {len(header)} column, expected a date column "
                        "and at least one value column")
    if all(_is_number(c) for c in header[1:]):
        raise ToolError(f"{path}: line {line}: expected a header (a date column and the variable names), "
                        "found numbers")
    columns = header[1:]
    if len(set(columns)) != len(columns):
        raise ToolError(f"{path}: line {line}: the variable names {', '.join(columns)} are not all different")
    width = len(header)
    dates, lines, data = [], [], []
    faults = _Faults()
    stamps = _Stamps(path)
    for line, row in rows:
        if len(row) != width:
            raise faults.now(line, f"{path}: line {line} has {len(row)} columns, expected {width}")
        text = row[0].strip()
        try:
            stamps.read(line, text)
        except _DateFault as e:
            raise faults.now(e.line, str(e)) from None
        parsed = []
        for name, field_text in zip(columns, row[1:]):
            value, what = _value(field_text)
            if what is not None:
                message = _value_fault(path, line, field_text, what, f"column {name}", fmt.fill)
                if message is not None:
                    faults.add(line, message)
            parsed.append(value)
        dates.append(text)
        lines.append(line)
        data.append(parsed)
    if faults.first is None and not dates:
        raise ToolError(f"{path}: no rows after the header")
    ((times, calendar, broken),) = _calendars(path, stamps, [(dates, range(len(dates)), lines, "")], _given(fmt))
    if broken is not None:
        faults.add(*broken)
    faults.raise_any()
    values = np.array(data, dtype=np.float32).reshape(len(data), len(columns))
    if fmt.fill is not None:
        values = _filled(path, values, times, columns, "column")
    return Series(dates=dates, values=values, columns=columns, lines=lines, step=calendar.step,
                  freq=calendar.freq, times=times)


def _given(fmt: SeriesFormat):
    return None if fmt.freq is None else to_offset(fmt.freq)


def _read_long(path: str, fmt: SeriesFormat) -> list[Series]:
    """Each id's rows of a long CSV as a Series of one column, in order of first appearance."""
    rows = _rows(path)
    line, header = _header(path, rows)
    names = fmt.long
    missing = [n for n in names if n not in header]
    if missing:
        what = ", ".join(f"{n!r} (the --long {role} column)" for n, role in zip(names, ("id", "date", "value"))
                         if n in missing)
        raise ToolError(f"{path}: line {line}: no column {what}; the header has {', '.join(header)}")
    if len(set(header)) != len(header):
        raise ToolError(f"{path}: line {line}: the column names {', '.join(header)} are not all different")
    at_id, at_date, at_value = (header.index(n) for n in names)
    width = len(header)
    faults = _Faults()
    stamps = _Stamps(path)
    groups: dict[str, tuple[list, list, list, list]] = {}  # id: dates, positions among stamps, lines, values
    for line, row in rows:
        if len(row) != width:
            raise faults.now(line, f"{path}: line {line} has {len(row)} columns, expected {width}")
        key, text, value_text = row[at_id].strip(), row[at_date].strip(), row[at_value]
        if not key:
            raise faults.now(line, f"{path}: line {line}: no series named in column {names[0]}")
        try:
            position = stamps.read(line, text)
        except _DateFault as e:
            raise faults.now(e.line, str(e)) from None
        value, what = _value(value_text)
        if what is not None:
            message = _value_fault(path, line, value_text, what, f"column {names[2]} of series {key!r}", fmt.fill)
            if message is not None:
                faults.add(line, message)
        dates, positions, lines, values = groups.setdefault(key, ([], [], [], []))
        dates.append(text)
        positions.append(position)
        lines.append(line)
        values.append(value)
    if faults.first is None and not groups:
        raise ToolError(f"{path}: no rows after the header")
    parts = [(dates, positions, lines, f" in series {key!r}") for key, (dates, positions, lines, _) in groups.items()]
    found = []
    for (key, (dates, _, lines, data)), (times, calendar, broken) in zip(
            groups.items(), _calendars(path, stamps, parts, _given(fmt))):
        if broken is not None:
            faults.add(*broken)
            continue
        values = np.array(data, dtype=np.float32).reshape(len(data), 1)
        if fmt.fill is not None and faults.first is None:
            values = _filled(path, values, times, [key], "series")
        found.append(Series(dates=dates, values=values, columns=[key], lines=lines, step=calendar.step,
                            freq=calendar.freq, times=times))
    faults.raise_any()
    return found


def _side_by_side(path: str, found: list[Series]) -> Series:
    """The series of a long CSV as one table, when every one has the first one's timestamps."""
    first = found[0]
    for other in found[1:]:
        n = min(len(first.times), len(other.times))
        k = next((i for i in range(n) if first.times[i] != other.times[i]), n)
        if k == n and len(first.times) == len(other.times):
            continue
        a, b = first.columns[0], other.columns[0]
        if k < n:
            differ = (f"series {b!r} has {other.dates[k]} (line {other.lines[k]}) where series {a!r} has "
                      f"{first.dates[k]} (line {first.lines[k]})")
        elif len(other.times) < len(first.times):
            differ = (f"series {b!r} ends at {other.dates[-1]} (line {other.lines[-1]}) where series {a!r} "
                      f"goes on to {first.dates[k]} (line {first.lines[k]})")
        else:
            differ = (f"series {b!r} goes on to {other.dates[k]} (line {other.lines[k]}) after series {a!r} "
                      f"ends at {first.dates[-1]} (line {first.lines[-1]})")
        raise ToolError(f"{path}: {differ}; --split and --rows need series that share their timestamps "
                        "(--last N takes each series' own newest rows)")
    values = np.concatenate([s.values for s in found], axis=1)
    return Series(dates=first.dates, values=values, columns=[s.columns[0] for s in found], lines=first.lines,
                  step=first.step, freq=first.freq, times=first.times)


def read_series_list(path: str, fmt: SeriesFormat = SeriesFormat()) -> list[Series]:
    """The series of a file: one Series of K columns for a wide CSV, one Series per id for a long CSV
    (each with its own rows, length and end, in order of first appearance)."""
    if fmt.long is None:
        return [_read_wide(path, fmt)]
    return _read_long(path, fmt)


def read_series(path: str, fmt: SeriesFormat = SeriesFormat()) -> Series:
    """One table of K >= 1 series on shared timestamps: a wide CSV as it is, a long CSV's series
    side by side (refused, naming the first series and timestamp that differ, unless they share
    their timestamps)."""
    if fmt.long is None:
        return _read_wide(path, fmt)
    return _side_by_side(path, _read_long(path, fmt))
