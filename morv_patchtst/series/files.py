"""Reading series files of any shape: a wide CSV of K value columns, or a long CSV of many series.

A wide CSV has a header, a date column first and any number of value columns. A long CSV
(--long ID,DATE,VALUE) has a row per series and timestamp, named by those three columns;
any other column is ignored. Dates are ISO 8601 texts or plain integers (dates.py); values are
plain ASCII decimals (file_values.py).

Every row of a series must lie on one regular calendar (file_calendar.py): a fixed step
(hourly, 15 minutes, daily...) or any calendar pandas can name (business days B, weekly W-FRI,
month ends M, month starts MS, quarters Q...), given with --freq or inferred from the dates;
integers must rise by one constant step instead (1 usually), and have no season. The first
row off that calendar is refused with its file line. Missing values (an empty field, NA,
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
from collections.abc import Sequence
from dataclasses import dataclass, field
from datetime import timedelta, timezone

import numpy as np
import pandas as pd

from morv_patchtst.core.errors import ToolError
from morv_patchtst.series.calendar import IntegerIndex, to_offset
from morv_patchtst.series.dates import DateColumn, DateFault, date_writer
from morv_patchtst.series.file_calendar import column_calendars
from morv_patchtst.series.file_values import Faults, field_value, filled, is_number, value_fault
from morv_patchtst.series.packed_rows import PackedTimes, date_texts, file_lines
from morv_patchtst.series.row_chunks import RowChunks

FILLS = ("interpolate",)


@dataclass(frozen=True)
class SeriesFormat:
    """How to read a series file: its layout, its calendar and what to do with missing values."""
    long: tuple[str, str, str] | None = None  # id, date and value column names of a long CSV
    freq: str | None = None  # a pandas frequency; None: inferred from the dates
    fill: str | None = None  # None: a missing value is refused; "interpolate": filled in time


@dataclass
class Series:
    """One table of K >= 1 series on one calendar, every row of the file, oldest first."""
    # Rows read from a file hold their dates, lines and times packed (packed_rows), each read as a list.
    dates: Sequence[str]  # each row's date text as in the file
    values: np.ndarray  # [rows][K] float32
    columns: list[str]  # K names: the value columns, or a long CSV's ids
    lines: Sequence[int] = field(default_factory=list)  # file line of each row, for messages
    step: timedelta | None = None  # between consecutive dates when fixed; None for calendars, integers and 1 row
    # The pandas offset of the calendar, or the IntegerIndex of integers; None for a single row
    # of dates without --freq.
    freq: object = None
    times: Sequence = field(default_factory=list, repr=False)  # each row's date (a datetime) or integer, parsed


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


# --- calendars ------------------------------------------------------------------------------

def future_dates(series: Series, h: int) -> list[str]:
    """The h timestamps after the series' last row, written in the shape of its last date.

    OverflowError when they run past year 9999 (or the years pandas holds, for calendars).
    """
    if h <= 0:
        return []
    if isinstance(series.freq, IntegerIndex):
        # Zero-padded integers (0007) stay as wide; others are written plainly.
        last = series.dates[-1].lstrip("+-")
        width = len(last) if len(last) > 1 and last.startswith("0") else 0
        return [str(series.times[-1] + series.freq.step * (i + 1)).zfill(width) for i in range(h)]
    if series.freq is None:
        raise ToolError("a series of one row has no calendar to continue; give --freq")
    last = series.times[-1]
    write = date_writer(series.dates[-1])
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
    if isinstance(series.freq, IntegerIndex):
        return str(series.freq)
    return str(series.step) if series.step is not None else f"freq {series.freq.freqstr}"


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
    if all(is_number(c) for c in header[1:]):
        raise ToolError(f"{path}: line {line}: expected a header (a date column and the variable names), "
                        "found numbers")
    columns = header[1:]
    if len(set(columns)) != len(columns):
        raise ToolError(f"{path}: line {line}: the variable names {', '.join(columns)} are not all different")
    width = len(header)
    dates, lines, data = RowChunks("S"), RowChunks(np.int64), RowChunks(np.float32)
    count = 0
    faults = Faults()
    stamps = DateColumn(path)
    for line, row in rows:
        if len(row) != width:
            raise faults.now(line, f"{path}: line {line} has {len(row)} columns, expected {width}")
        text = row[0].strip()
        try:
            stamps.read(line, text)
        except DateFault as e:
            raise faults.now(e.line, str(e)) from None
        parsed = []
        for name, field_text in zip(columns, row[1:]):
            value, what = field_value(field_text)
            if what is not None:
                message = value_fault(path, line, field_text, what, f"column {name}", fmt.fill)
                if message is not None:
                    faults.add(line, message)
            parsed.append(value)
        dates.append(text)
        lines.append(line)
        data.append(parsed)
        count += 1
    if faults.first is None and not count:
        raise ToolError(f"{path}: no rows after the header")
    texts, at = dates.finish(), lines.finish()
    kind, keys, ((calendar, broken),) = column_calendars(path, stamps, [(slice(None), texts, at, "")], _given(fmt))
    if broken is not None:
        faults.add(*broken)
    faults.raise_any()
    values = data.finish().reshape(count, len(columns))
    if fmt.fill is not None:
        values = filled(path, values, keys, kind, columns, "column")
    return Series(dates=date_texts(texts), values=values, columns=columns, lines=file_lines(at), step=calendar.step,
                  freq=calendar.freq, times=PackedTimes(texts, keys, kind))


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
    faults = Faults()
    stamps = DateColumn(path)
    groups: dict[str, int] = {}  # id: its number, in order of first appearance
    group, dates, lines, data = RowChunks(np.int32), RowChunks("S"), RowChunks(np.int64), RowChunks(np.float32)
    for line, row in rows:
        if len(row) != width:
            raise faults.now(line, f"{path}: line {line} has {len(row)} columns, expected {width}")
        key, text, value_text = row[at_id].strip(), row[at_date].strip(), row[at_value]
        if not key:
            raise faults.now(line, f"{path}: line {line}: no series named in column {names[0]}")
        try:
            stamps.read(line, text)
        except DateFault as e:
            raise faults.now(e.line, str(e)) from None
        value, what = field_value(value_text)
        if what is not None:
            message = value_fault(path, line, value_text, what, f"column {names[2]} of series {key!r}", fmt.fill)
            if message is not None:
                faults.add(line, message)
        group.append(groups.setdefault(key, len(groups)))
        dates.append(text)
        lines.append(line)
        data.append(value)
    if faults.first is None and not groups:
        raise ToolError(f"{path}: no rows after the header")
    of = group.finish()
    # Each series' rows together, in file order: a stable sort, where the file does not have them so.
    order = None if bool((np.diff(of) >= 0).all()) else np.argsort(of, kind="stable")
    texts, at, values = (a if order is None else a[order] for a in (dates.finish(), lines.finish(), data.finish()))
    ends = np.cumsum(np.bincount(of, minlength=len(groups)))
    del of
    parts = [(slice(lo, hi), texts[lo:hi], at[lo:hi], f" in series {key!r}")
             for key, lo, hi in zip(groups, [0, *ends[:-1].tolist()], ends.tolist())]
    kind, keys, calendars = column_calendars(path, stamps, parts, _given(fmt), order)
    found = []
    for key, (rows_of, texts_of, lines_of, _), (calendar, broken) in zip(groups, parts, calendars):
        if broken is not None:
            faults.add(*broken)
            continue
        part = values[rows_of].reshape(-1, 1)
        if fmt.fill is not None and faults.first is None:
            part = filled(path, part, keys[rows_of], kind, [key], "series")
        found.append(Series(dates=date_texts(texts_of), values=part, columns=[key], lines=file_lines(lines_of),
                            step=calendar.step, freq=calendar.freq, times=PackedTimes(texts_of, keys[rows_of], kind)))
    faults.raise_any()
    return found


def _side_by_side(path: str, found: list[Series]) -> Series:
    """The series of a long CSV as one table, when every one has the first one's timestamps."""
    first = found[0]
    for other in found[1:]:
        mine, theirs = first.times.keys, other.times.keys
        n = min(len(mine), len(theirs))
        differ = np.flatnonzero(mine[:n] != theirs[:n])
        k = int(differ[0]) if differ.size else n
        if k == n and len(mine) == len(theirs):
            continue
        a, b = first.columns[0], other.columns[0]
        if k < n:
            differ = (f"series {b!r} has {other.dates[k]} (line {other.lines[k]}) where series {a!r} has "
                      f"{first.dates[k]} (line {first.lines[k]})")
        elif len(theirs) < len(mine):
            differ = (f"series {b!r} ends at {other.dates[-1]} (line {other.lines[-1]}) where series {a!r} "
                      f"goes on to {first.dates[k]} (line {first.lines[k]})")
        else:
            differ = (f"series {b!r} goes on to {other.dates[k]} (line {other.lines[k]}) after series {a!r} "
                      f"ends at {first.dates[-1]} (line {first.lines[-1]})")
        raise ToolError(f"{path}: {differ}; --split and --rows need series that share their timestamps "
                        "(--last N takes each series' own newest rows)")
    values = np.concatenate([s.values for s in found], axis=1)
    # The first series' rows copied out of the whole file's, which are let go with the others.
    texts, times = first.times.texts.copy(), first.times
    return Series(dates=date_texts(texts), values=values, columns=[s.columns[0] for s in found],
                  lines=file_lines(first.lines.array.copy()), step=first.step, freq=first.freq,
                  times=PackedTimes(texts, times.keys.copy(), times.kind))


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
