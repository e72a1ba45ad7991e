"""The --split, --rows and --last options that choose the windows of a series, as every data tool takes
them, with --test-rows and --split-record: a tool given the record make_windows wrote takes the CSV, the
choice, the number of variables and the scale rows from it, and refuses an option that says otherwise."""

from __future__ import annotations

import argparse
import os
import sys
from dataclasses import dataclass

from morv_patchtst.core.arguments import positive_int, row_range
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import SEQ_LEN
from morv_patchtst.series import ett, files, short_history, splits
from morv_patchtst.series.digest import series_digest
from morv_patchtst.series.short_history import MIN_HISTORY

SPLIT_HELP = ("the series' own split: for the ETT files forecast rows train 336:8640, val 8640:11520, "
              "test 11520:14400 (the 15-minute files 4x those rows); for other series 60/20/20 by rows, "
              "or --test-rows")


def add_window_choice(parser: argparse.ArgumentParser, required: bool = True, record: bool = False) -> None:
    """The three options, exactly one of them, and --test-rows; optional where they name the choice that
    made a given file, or where a --split-record (added with record) can give them."""
    group = parser.add_mutually_exclusive_group(required=required and not record)
    if required:
        group.add_argument("--split", choices=list(splits.SPLIT_NAMES), help=SPLIT_HELP)
        group.add_argument("--rows", type=row_range, metavar="A:B",
                           help="forecast rows A (at least 16; below 336 the first inputs are extended) to B, "
                                "end exclusive; stride 1")
        group.add_argument("--last", type=positive_int, metavar="N",
                           help="the last N windows, the newest ending its input at the last row "
                                "(forecasts of the unknown future; no truth)")
    else:
        group.add_argument("--split", choices=list(splits.SPLIT_NAMES), help="the --split that made the windows")
        group.add_argument("--rows", type=row_range, metavar="A:B", help="the --rows that made the windows")
        group.add_argument("--last", type=positive_int, metavar="N", help="the --last that made the windows")
    splits.add_test_rows_option(parser)
    if record:
        splits.add_split_record_option(parser)


def series_freq(series: object) -> object:
    """The calendar of a series read from a CSV: its pandas frequency, else its fixed step."""
    freq = getattr(series, "freq", None)
    return freq if freq is not None else getattr(series, "step", None)


def split_of(series: object, test_rows: int | None = None) -> splits.SplitRows:
    """The series' own split (see splits.series_split)."""
    return splits.series_split(len(series.values), list(series.columns), series_freq(series), test_rows)


@dataclass(frozen=True)
class WindowRequest:
    """The window choice as given: at most one of a split, forecast rows A:B or the last N windows,
    and the test rows that set the split."""
    split: str | None = None
    rows: tuple[int, int] | None = None
    last: int | None = None
    test_rows: int | None = None

    @property
    def given(self) -> bool:
        return self.split is not None or self.rows is not None or self.last is not None

    def choose(self, series: object) -> ett.WindowChoice:
        """The windows the request picks in the series (anything with values, columns and a freq or step)."""
        n_rows = len(series.values)
        if self.split is None:
            return ett.choose_windows(n_rows, rows=self.rows, last=self.last, shortest=MIN_HISTORY)
        lo, hi = split_of(series, self.test_rows).forecast_rows(self.split)
        # series_split has made sure the split holds a window.
        starts = ett.choose_windows(n_rows, rows=(lo, hi)).starts
        return ett.WindowChoice(starts, True, f"{self.split} split (forecast rows {lo}:{hi})")

    def as_json(self) -> dict:
        if self.split is not None:
            return {"split": self.split}
        return {"rows": list(self.rows)} if self.rows is not None else {"last": self.last}

    def text(self) -> str:
        if self.split is not None:
            return f"--split {self.split}"
        return f"--rows {self.rows[0]}:{self.rows[1]}" if self.rows is not None else f"--last {self.last}"


def window_request(args: argparse.Namespace) -> WindowRequest:
    """The choice from parsed arguments that have the three options."""
    return WindowRequest(args.split, args.rows, args.last, getattr(args, "test_rows", None))


def request_of_record(record: splits.SplitRecord) -> WindowRequest:
    (kind, value), = record.choice.items()
    return WindowRequest(**{kind: tuple(value) if kind == "rows" else value}, test_rows=record.test_rows)


@dataclass(frozen=True)
class SeriesChoice:
    """What a tool was told of the series: the CSV, the window choice and the scale rows (None: the
    series' train rows), from the options or from a split record."""
    csv: str | None
    request: WindowRequest
    scale_rows: tuple[int, int] | None
    record: splits.SplitRecord | None = None
    record_path: str | None = None
    series_format: dict | None = None  # how the CSV is read (--long, --freq, --fill), as given or recorded

    @property
    def format(self) -> files.SeriesFormat:
        """How the CSV is read, as it was given or recorded."""
        return files.format_of_record(self.series_format)

    def read_series(self) -> object:
        """The CSV, read as it was given or recorded."""
        return files.read_series(self.csv, self.format)

    @property
    def variables(self) -> int | None:
        return None if self.record is None else self.record.variables

    def scale_of(self, series: object) -> tuple[int, int]:
        """The rows whose mean and spread standardise errors: as given or recorded, else the train rows."""
        if self.scale_rows is not None:
            return self.scale_rows
        try:
            return split_of(series, self.request.test_rows).scale_rows
        except ToolError as e:
            raise ToolError(f"{e}; give the rows of the scale with --scale-from-train-rows A:B") from None

    def check_series(self, series: object | list) -> None:
        """The CSV read (a table, or a long CSV's series each on its own) must still be the one the record
        was made from (check_record)."""
        if self.record is not None:
            check_record(self.record, self.record_path, self.csv, series)


# Records without a digest, noted once per run however often they are checked.
_UNDIGESTED: set[str] = set()


def _rows_text(lengths: list[int]) -> str:
    return f"{lengths[0]} rows" if len(set(lengths)) == 1 else f"{', '.join(map(str, lengths))} rows"


def check_record(record: splits.SplitRecord, record_path: str, csv: str, series: object | list) -> None:
    """The one check of a record against its CSV, as read (a table, or a list of a long CSV's series each
    with its own rows): the same columns and rows, the same dates and values (the record's digest), and
    the windows the record's choice picks there those it records; anything else is refused with "run
    make_windows again". A record made before the digest was kept is checked without it, with a note."""
    parts = series if isinstance(series, list) else [series]
    names = [name for table in parts for name in table.columns]
    lengths = [len(table.values) for table in parts for _ in table.columns]
    recorded = record.series_rows or [record.rows] * record.variables
    if names != record.columns or lengths != recorded:
        raise ToolError(f"{csv} has {_rows_text(lengths)} of {', '.join(names)} but {record_path} was made from "
                        f"{_rows_text(recorded)} of {', '.join(record.columns)}: run make_windows again")
    if record.series_sha256 is None:
        if record_path not in _UNDIGESTED:
            _UNDIGESTED.add(record_path)
            print(f"note: {record_path} holds no digest of {csv}: its dates and values are not checked; "
                  "run make_windows again to have them checked", file=sys.stderr)
    elif series_digest(parts) != record.series_sha256:
        raise ToolError(f"{csv} has changed since {record_path} was made from it (other dates or values in its "
                        f"{_rows_text(lengths)}): run make_windows again")
    if record.split is not None and split_of(parts[0], record.test_rows) != record.split:
        raise ToolError(f"{record_path}: its split by {record.split.how} is not that of {csv}: run make_windows again")
    request = request_of_record(record)
    # A long CSV's --last windows end at each series' own last row: the first series' give the record's.
    picked = ett.choose_windows(lengths[0], last=request.last, shortest=MIN_HISTORY) \
        if record.series_rows is not None else request.choose(parts[0])
    got = (len(picked.starts), int(picked.starts[0]), picked.label, bool(picked.has_truth))
    if got != (record.windows, record.first_start, record.label, record.has_truth):
        raise ToolError(f"{record_path}: {request.text()} picks {got[0]} windows from row {got[1]} of {csv} "
                        f"({got[2]}), not the {record.windows} from row {record.first_start} ({record.label}) it "
                        "records: run make_windows again")


def series_choice(args: argparse.Namespace) -> SeriesChoice:
    """The CSV, choice and scale rows of parsed arguments; with --split-record those of the record, and an
    explicit option saying otherwise is refused."""
    csv = getattr(args, "csv", None)
    request = window_request(args) if hasattr(args, "split") else WindowRequest(
        test_rows=getattr(args, "test_rows", None))
    scale = getattr(args, "scale_from_train_rows", None)
    path = getattr(args, "split_record", None)
    given = files.format_record(files.series_format(args)) if hasattr(args, "fill") else {}
    if path is None:
        return SeriesChoice(csv, request, scale, series_format=given)
    record = splits.read_record(path)
    if given and given != record.series_format:
        raise ToolError(f"--long, --freq and --fill contradict {path}, made with "
                        f"{_options_text(record.series_format)}")
    if csv is not None and not splits.same_file(csv, record.csv):
        raise ToolError(f"--csv {csv} contradicts {path}, made from {record.csv}")
    recorded = request_of_record(record)
    if request.given and (request.split, request.rows, request.last) != \
            (recorded.split, recorded.rows, recorded.last):
        raise ToolError(f"{request.text()} contradicts {path}, whose windows are {record.label} ({recorded.text()})")
    if request.test_rows is not None and request.test_rows != record.test_rows:
        held = "no --test-rows" if record.test_rows is None else f"--test-rows {record.test_rows}"
        raise ToolError(f"--test-rows {request.test_rows} contradicts {path}, made with {held}")
    return SeriesChoice(record.csv, recorded, splits.check_scale_rows(scale, record, path), record, path,
                        record.series_format)


def _options_text(series_format: dict) -> str:
    """Reading options as typed: --long a,b,c --fill interpolate; "none of them" for a plain wide CSV."""
    shown = [f"--{k} {','.join(v) if isinstance(v, list) else v}" for k, v in series_format.items()]
    return " ".join(shown) if shown else "none of them"


def read_csv_series(path: str, series_format: dict | None = None) -> object:
    """The series of a CSV, read with the reading options recorded for it (none for a plain wide CSV)."""
    return files.read_series(path, files.format_of_record(series_format))


def make_record(csv: str, series: object, request: WindowRequest, choice: ett.WindowChoice,
                series_format: dict | None = None) -> splits.SplitRecord:
    """The split record of windows chosen in a series. A series too short to split (the windows chosen
    by --rows or --last) records no split and no scale rows."""
    try:
        split = split_of(series, request.test_rows)
    except ToolError:
        if request.test_rows is not None or request.split is not None:
            raise
        split = None
    return splits.SplitRecord(
        csv=os.path.abspath(csv), rows=len(series.values), columns=list(series.columns),
        freq=splits.freq_text(series_freq(series)), split=split,
        scale_rows=None if split is None else split.scale_rows, choice=request.as_json(), label=choice.label,
        windows=len(choice.starts), first_start=int(choice.starts[0]), has_truth=bool(choice.has_truth),
        test_rows=request.test_rows, series_format=dict(series_format or {}), series_sha256=series_digest([series]))


def make_record_of_each(csv: str, chosen: list[tuple[files.Series, ett.WindowChoice]], request: WindowRequest,
                        series_format: dict) -> splits.SplitRecord:
    """The split record of a long CSV's --last windows (last_of_each): each series with its own rows, so
    no split they share and no scale rows; the first series' windows stand for the starts."""
    parts = [s for s, _ in chosen]
    lengths = [len(s.values) for s in parts]
    choice = chosen[0][1]
    return splits.SplitRecord(
        csv=os.path.abspath(csv), rows=max(lengths), columns=[s.columns[0] for s in parts],
        freq=splits.freq_text(series_freq(parts[0])), split=None, scale_rows=None, choice=request.as_json(),
        label=choice.label, windows=len(choice.starts), first_start=int(choice.starts[0]),
        has_truth=bool(choice.has_truth), test_rows=request.test_rows, series_format=dict(series_format),
        series_sha256=series_digest(parts), series_rows=lengths)


def last_of_each(csv: str, fmt: files.SeriesFormat, last: int) -> list[tuple[files.Series, ett.WindowChoice]]:
    """--last N of a long CSV: each series with its own newest N windows, its newest input ending
    at its own last row; a series too short for them is refused by name."""
    chosen = []
    for s in files.read_series_list(csv, fmt):
        try:
            chosen.append((s, ett.choose_windows(len(s.values), last=last, shortest=MIN_HISTORY)))
        except ToolError as e:
            raise ToolError(f"{csv}: series {s.columns[0]}: {e}") from None
    return chosen


def extension_note(chosen: list[tuple[object, ett.WindowChoice]]) -> str | None:
    """The note of windows whose inputs start before their series (histories shorter than 336 rows, extended
    by the short-history rule): each series with its shortest history; None where none does."""
    listed = [(name, int(choice.starts[0]) + SEQ_LEN) for series, choice in chosen if choice.starts[0] < 0
              for name in series.columns]
    if not listed:
        return None
    # No network is at hand here to say whether it was trained on them; the built-in ones were not.
    return (f"note: {short_history.note(listed, trained=True)}; the built-in networks were not trained on extended "
            "histories")
