"""The one rule for a series' train, validation and test rows, and the record of it that
make_windows writes beside a windows file so that no later tool needs the rows typed again.

The ETT files keep the split everyone reports on them (hourly: train 0:8640, validation
8640:11520, test 11520:14400; the 15-minute files four times those rows). Any other series is
cut at the same proportions, 60/20/20, or, with --test-rows N, its last N rows are the test
rows and the rows before them are cut 75/25 into train and validation. The scale errors are
measured on is that of the train rows.
"""

from __future__ import annotations

import argparse
import json
import os
from dataclasses import dataclass, field
from datetime import timedelta

from morv_patchtst.core import atomic_write
from morv_patchtst.core.arguments import positive_int
from morv_patchtst.core.errors import NoWindowError, ToolError
from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN
from morv_patchtst.series.short_history import MIN_HISTORY

Rows = tuple[int, int]

ETT_COLUMNS = ("HUFL", "HULL", "MUFL", "MULL", "LUFL", "LULL", "OT")
# The hourly ETT split; the 15-minute files take four times each row number.
ETT_HOURLY = {"train": (0, 8640), "val": (8640, 11520), "test": (11520, 14400)}
ETT_ROWS = ETT_HOURLY["test"][1]
SPLIT_NAMES = ("train", "val", "test")

RECORD_KIND = "morv-patchtst split record"
RECORD_SUFFIX = ".split.json"


@dataclass(frozen=True)
class SplitRows:
    """The train, validation and test rows of a series (end exclusive) and the rule that gave them."""
    train: Rows
    val: Rows
    test: Rows
    how: str

    def rows(self, split: str) -> Rows:
        return {"train": self.train, "val": self.val, "test": self.test}[split]

    def forecast_rows(self, split: str) -> Rows:
        """The rows a split's windows forecast: train windows keep their input inside the train rows
        too; validation and test windows take theirs from the rows before."""
        lo, hi = self.rows(split)
        return (lo + SEQ_LEN, hi) if split == "train" else (lo, hi)

    @property
    def scale_rows(self) -> Rows:
        """The rows whose mean and standard deviation standardise the series: the train rows."""
        return self.train


def step_of(freq: object) -> timedelta | None:
    """The fixed step of a frequency given as a timedelta, a pandas offset or alias ("h", "15min"),
    or None when it has no fixed length (months), is unknown or is an integer index's."""
    if freq is None:
        return None
    if isinstance(freq, timedelta):
        return freq
    try:
        import pandas as pd
        return pd.Timedelta(pd.tseries.frequencies.to_offset(freq)).to_pytimedelta()
    except (ValueError, TypeError):
        return None


def freq_text(freq: object) -> str | None:
    """A frequency as the pandas alias the record keeps ("h", "15min"), or None if unknown."""
    if freq is None:
        return None
    if isinstance(freq, str):
        return freq
    try:
        import pandas as pd
        offset = pd.tseries.frequencies.to_offset(pd.Timedelta(freq) if isinstance(freq, timedelta) else freq)
        return offset.freqstr
    except (ValueError, TypeError):
        return str(freq)


def _ett_multiple(n_rows: int, columns: list[str], freq: object) -> int | None:
    """1 for an hourly ETT file, 4 for a 15-minute one, None for any other series (or a short ETT file)."""
    if tuple(columns) != ETT_COLUMNS:
        return None
    # An unknown calendar is taken for hourly, as every tool took the ETT files before calendars were read.
    step = timedelta(hours=1) if freq is None else step_of(freq)
    multiple = 1 if step == timedelta(hours=1) else 4 if step == timedelta(minutes=15) else None
    if multiple is None or n_rows < ETT_ROWS * multiple:
        return None
    return multiple


def _windows_in(split: Rows, first_forecast: int, min_history: int = SEQ_LEN, horizon: int = PRED_LEN) -> int:
    """Stride-1 windows whose `horizon` forecast rows lie in the split from first_forecast on, each with at
    least min_history rows before it."""
    return max(0, split[1] - max(first_forecast, min_history) - horizon + 1)


def series_split(n_rows: int, columns: list[str], freq: object = None, test_rows: int | None = None,
                 min_history: int = SEQ_LEN, horizon: int = PRED_LEN) -> SplitRows:
    """The series' rows split into train, validation and test; a split that would hold no window is a ToolError.
    Windows have `horizon` forecast rows and min_history to 336 input rows (fewer than 336: extended)."""
    if test_rows is not None:
        if test_rows < 1:
            raise ToolError(f"--test-rows {test_rows}: at least one row is needed")
        if test_rows >= n_rows:
            raise ToolError(f"--test-rows {test_rows}: the series has only {n_rows} rows")
        before = n_rows - test_rows
        train_end = before * 3 // 4
        split = SplitRows((0, train_end), (train_end, before), (before, n_rows), f"--test-rows {test_rows}")
    else:
        multiple = _ett_multiple(n_rows, columns, freq)
        if multiple is not None:
            split = SplitRows(*(tuple(r * multiple for r in ETT_HOURLY[s]) for s in SPLIT_NAMES),
                              "ETT split" if multiple == 1 else "ETT split (15-minute rows)")
        else:
            train_end = n_rows * ETT_HOURLY["train"][1] // ETT_ROWS
            val_end = n_rows * ETT_HOURLY["val"][1] // ETT_ROWS
            split = SplitRows((0, train_end), (train_end, val_end), (val_end, n_rows), "proportions 60/20/20")

    def first_forecast(name: str) -> int:
        lo = split.rows(name)[0]
        return lo + min(min_history, SEQ_LEN) if name == "train" else lo

    empty = [s for s in SPLIT_NAMES if _windows_in(split.rows(s), first_forecast(s), min_history, horizon) == 0]
    if empty:
        shown = ", ".join(f"{s} {split.rows(s)[0]}:{split.rows(s)[1]}" for s in SPLIT_NAMES)
        inputs = f"{SEQ_LEN}" if min_history >= SEQ_LEN else f"{min_history} to {SEQ_LEN}"
        raise NoWindowError(f"too few rows to split: the series has only {n_rows} rows, split by {split.how} into "
                            f"{shown}, and the {' and '.join(empty)} rows hold no window of {inputs} input and "
                            f"{horizon} forecast rows")
    return split


def add_test_rows_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--test-rows", type=positive_int, metavar="N",
                        help="the last N rows are the test rows and the rows before them are split 75/25 into "
                             "train and validation (default: the ETT split for ETT files, else 60/20/20)")


def add_split_record_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--split-record", metavar="PATH",
                        help="the record make_windows wrote beside the windows (WINDOWS.split.json): gives the "
                             "CSV, the window choice, the number of variables and the scale rows")


def record_path(windows_path: str) -> str:
    """Where make_windows writes the record of a windows file: beside it, WINDOWS.split.json."""
    return os.fspath(windows_path) + RECORD_SUFFIX


@dataclass(frozen=True)
class SplitRecord:
    """What made a windows file: the series, its split and scale rows, and the window choice."""
    csv: str  # absolute path
    rows: int
    columns: list[str]
    freq: str | None
    split: SplitRows | None  # None: too few rows to split (a --rows or --last choice of a short series)
    scale_rows: Rows | None
    choice: dict  # exactly one of {"split": NAME}, {"rows": [A, B]}, {"last": N}
    label: str  # the choice as messages name it, e.g. "test split (forecast rows 11520:14400)"
    windows: int
    first_start: int
    has_truth: bool
    test_rows: int | None = None
    series_format: dict = field(default_factory=dict)  # the reading options (long, freq, fill) given
    series_sha256: str | None = None  # series.digest of the CSV read; None in records made before it was kept
    # Each series' rows where a long CSV's series were read each on its own (--last); None: every one has rows.
    series_rows: list[int] | None = None

    @property
    def variables(self) -> int:
        return len(self.columns)

    def as_json(self) -> dict:
        split = None if self.split is None else {
            "train": list(self.split.train), "val": list(self.split.val), "test": list(self.split.test),
            "how": self.split.how}
        return {"kind": RECORD_KIND, "csv": self.csv, "rows": self.rows, "columns": list(self.columns),
                "variables": self.variables, "freq": self.freq, "format": dict(self.series_format),
                "test_rows": self.test_rows, "split": split,
                "scale_rows": None if self.scale_rows is None else list(self.scale_rows),
                "windows": {"choice": dict(self.choice), "label": self.label, "count": self.windows,
                            "first_start": self.first_start, "has_truth": self.has_truth},
                "series_rows": None if self.series_rows is None else list(self.series_rows),
                "series_sha256": self.series_sha256}


def write_record(path: str, record: SplitRecord) -> None:
    data = (json.dumps(record.as_json(), indent=1) + "\n").encode()
    atomic_write.write_all([(path, lambda f: f.write(data))])


def record_writer(record: SplitRecord):
    """The record as an output of atomic_write.write_all, so it is written with the windows or not at all."""
    data = (json.dumps(record.as_json(), indent=1) + "\n").encode()
    return lambda f: f.write(data)


def read_record(path: str) -> SplitRecord:
    """The record at path, checked whole; a damaged or foreign file is refused in one line naming it."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except OSError as e:
        raise ToolError(f"{path}: {e.strerror}") from e
    except (ValueError, UnicodeDecodeError, RecursionError):
        raise ToolError(f"{path}: not a split record (not JSON)") from None
    if not isinstance(data, dict) or data.get("kind") != RECORD_KIND:
        raise ToolError(f"{path}: not a split record made by morv_patchtst.make_windows")
    try:
        return _record_of(data)
    except (KeyError, TypeError, ValueError) as e:
        what = f"no {json.dumps(e.args[0])}" if isinstance(e, KeyError) else str(e)
        raise ToolError(f"{path}: a damaged split record: {what}") from None


def _whole(x: object, what: str, low: int = 0) -> int:
    if not isinstance(x, int) or isinstance(x, bool) or x < low:
        raise ValueError(f"{what} must be a whole number of at least {low}, found {json.dumps(x)}")
    return x


def _rows(x: object, what: str, n_rows: int) -> Rows:
    if not isinstance(x, list) or len(x) != 2:
        raise ValueError(f"{what} must be two row numbers [A, B], found {json.dumps(x)}")
    lo, hi = _whole(x[0], what), _whole(x[1], what)
    if not lo < hi <= n_rows:
        raise ValueError(f"{what} must be rows A:B with A < B <= {n_rows}, found {lo}:{hi}")
    return lo, hi


def _record_of(data: dict) -> SplitRecord:
    csv = data["csv"]
    if not isinstance(csv, str) or not os.path.isabs(csv):
        raise ValueError(f"\"csv\" must be the absolute path of the series CSV, found {json.dumps(csv)}")
    n_rows = _whole(data["rows"], '"rows"', 1)
    columns = data["columns"]
    if not isinstance(columns, list) or not columns or not all(isinstance(c, str) for c in columns) \
            or len(set(columns)) != len(columns):
        raise ValueError(f"\"columns\" must list different names, found {json.dumps(columns)}")
    if data["variables"] != len(columns):
        raise ValueError(f"\"variables\" is {json.dumps(data['variables'])} but \"columns\" names {len(columns)}")
    freq = data["freq"]
    if freq is not None and not isinstance(freq, str):
        raise ValueError(f"\"freq\" must be a frequency or null, found {json.dumps(freq)}")
    fmt = _series_format(data.get("format", {}))
    test_rows = data["test_rows"]
    if test_rows is not None:
        test_rows = _whole(test_rows, '"test_rows"', 1)
    split = data["split"]
    if split is not None:
        if not isinstance(split, dict) or not isinstance(split.get("how"), str):
            raise ValueError("\"split\" must be null or an object with \"train\", \"val\", \"test\" and \"how\"")
        split = SplitRows(*(_rows(split[s], f'"split"["{s}"]', n_rows) for s in SPLIT_NAMES), split["how"])
        # The rows follow from the series; a record whose rows do not is not what make_windows wrote.
        if split != series_split(n_rows, columns, freq, test_rows):
            raise ValueError(f"\"split\" is not the split of {n_rows} rows of these columns")
    scale_rows = None if data["scale_rows"] is None else _rows(data["scale_rows"], '"scale_rows"', n_rows)
    # Errors are scaled by the split's train rows: a record that says otherwise was edited.
    if scale_rows != (None if split is None else split.scale_rows):
        held = "null for a record without \"split\"" if split is None else \
            f"the train rows of \"split\", {rows_text(split.scale_rows)}"
        raise ValueError(f"\"scale_rows\" must be {held}, found {rows_text(scale_rows)}")
    windows = data["windows"]
    if not isinstance(windows, dict):
        raise ValueError(f"\"windows\" must be an object, found {json.dumps(windows)}")
    choice = windows["choice"]
    if not isinstance(choice, dict) or len(choice) != 1 or next(iter(choice)) not in ("split", "rows", "last"):
        raise ValueError(f"\"windows\"[\"choice\"] must be one of split, rows and last, found {json.dumps(choice)}")
    (kind, value), = choice.items()
    if kind == "split" and (value not in SPLIT_NAMES or split is None):
        raise ValueError(f"\"windows\"[\"choice\"] names the split {json.dumps(value)} of a series without it")
    if kind == "rows":
        _rows(value, '"windows"["choice"]["rows"]', n_rows)
    if kind == "last":
        _whole(value, '"windows"["choice"]["last"]', 1)
    label = windows["label"]
    if not isinstance(label, str):
        raise ValueError(f"\"windows\"[\"label\"] must be text, found {json.dumps(label)}")
    has_truth = windows["has_truth"]
    if not isinstance(has_truth, bool):
        raise ValueError(f"\"windows\"[\"has_truth\"] must be true or false, found {json.dumps(has_truth)}")
    digest = data.get("series_sha256")
    if digest is not None and not (isinstance(digest, str) and len(digest) == 64
                                   and all(c in "0123456789abcdef" for c in digest)):
        raise ValueError(f"\"series_sha256\" must be 64 hexadecimal digits or null, found {json.dumps(digest)}")
    series_rows = data.get("series_rows")
    if series_rows is not None:
        if kind != "last" or "long" not in fmt:
            raise ValueError("\"series_rows\" belongs only to the --last windows of a long CSV")
        if not isinstance(series_rows, list) or len(series_rows) != len(columns) or \
                max(_whole(r, '"series_rows"', 1) for r in series_rows) != n_rows:
            raise ValueError(f"\"series_rows\" must give the rows of each of the {len(columns)} series, the most "
                             f"{n_rows}, found {json.dumps(series_rows)}")
    return SplitRecord(csv=csv, rows=n_rows, columns=columns, freq=freq, split=split, scale_rows=scale_rows,
                       choice=choice, label=label, windows=_whole(windows["count"], '"windows"["count"]', 1),
                       first_start=_whole(windows["first_start"], '"windows"["first_start"]', MIN_HISTORY - SEQ_LEN),
                       has_truth=has_truth, test_rows=test_rows, series_format=fmt, series_sha256=digest,
                       series_rows=series_rows)


def _series_format(fmt: object) -> dict:
    """The reading options a record keeps, each one a tool could have been given (files.format_record)."""
    from morv_patchtst.series import calendar, files

    if not isinstance(fmt, dict):
        raise ValueError(f"\"format\" must be an object, found {json.dumps(fmt)}")
    unknown = [k for k in fmt if k not in ("long", "freq", "fill")]
    if unknown:
        raise ValueError(f"\"format\" has {json.dumps(unknown[0])}, which is none of \"long\", \"freq\" and \"fill\"")
    names = fmt.get("long", ["id", "date", "value"])
    if not isinstance(names, list) or len(names) != 3 or not all(isinstance(n, str) and n for n in names) \
            or len(set(names)) != 3:
        raise ValueError(f"\"format\"[\"long\"] must be three different column names, found {json.dumps(names)}")
    if "freq" in fmt:
        if not isinstance(fmt["freq"], str):
            raise ValueError(f"\"format\"[\"freq\"] must be a pandas frequency, found {json.dumps(fmt['freq'])}")
        try:
            calendar.to_offset(fmt["freq"])
        except ValueError as e:
            raise ValueError(f"\"format\"[\"freq\"]: {e}") from None
    if "fill" in fmt and fmt["fill"] not in files.FILLS:
        shown = " or ".join(json.dumps(f) for f in files.FILLS)
        raise ValueError(f"\"format\"[\"fill\"] must be {shown}, found {json.dumps(fmt['fill'])}")
    return fmt


def rows_text(rows: Rows | None) -> str:
    return "none" if rows is None else f"{rows[0]}:{rows[1]}"


def same_file(a: str, b: str) -> bool:
    """Two paths naming one file (through links too), or equal once absolute if either is missing."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def default_scale_rows(n_rows: int, columns: list[str], freq: object, test_rows: int | None = None) -> Rows:
    """The train rows of the series' split: the rows whose scale errors are measured on by default."""
    try:
        return series_split(n_rows, columns, freq, test_rows).scale_rows
    except ToolError as e:
        raise ToolError(f"{e}; give the rows of the scale with --scale-from-train-rows A:B") from None


def check_scale_rows(given: Rows | None, record: SplitRecord, record_path_: str) -> Rows | None:
    """The record's scale rows; an explicit --scale-from-train-rows must say the same."""
    if given is not None and record.scale_rows is not None and tuple(given) != record.scale_rows:
        raise ToolError(f"--scale-from-train-rows {rows_text(given)} contradicts {record_path_}, whose scale rows "
                        f"are {rows_text(record.scale_rows)}")
    return record.scale_rows if record.scale_rows is not None else given
