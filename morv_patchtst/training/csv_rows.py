"""The way from --csv to the rows a run trains and validates on, in one direction: the series read,
the settings of their rows (rows.RowRule) resolved from the options and the series, then every
series split by them (series_set). The holdout and the split are two settings of that rule, so a
default that depends on the series adds a setting here, not another way."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass

from morv_patchtst.core.errors import ToolError
from morv_patchtst.series import files, splits
from morv_patchtst.series.calendar_facts import measures_season, season_of
from morv_patchtst.series.choice import check_record
from morv_patchtst.series.network_calendar import file_calendars
from morv_patchtst.training.options import Options
from morv_patchtst.training.rows import Rows, RowRule
from morv_patchtst.training.series_set import SeriesSet, Table, series_set


@dataclass(frozen=True)
class ReadSeries:
    """The series of --csv as read, before they are split."""
    found: list[tuple]  # a long CSV's (id, values, season, the M4 measures' season)
    one: files.Series | None  # a wide CSV
    what: str  # the calendar in words
    freq: object
    calendars: list[tuple[object, object]] = ()  # each series' name and calendar, as the frame routes name them

    def tables(self, name: str) -> list[Table]:
        """The tables to split: a wide CSV's columns as one (named name), else each series of a long CSV."""
        if self.one is None:
            return [Table.of_series(*found) for found in self.found]
        one = self.one
        return [Table(name, list(one.columns), one.values, season_of(one.freq), measures_season(one.freq))]

    def lengths(self) -> list[int]:
        return [len(values) for _, values, *_ in self.found] if self.one is None else [len(self.one.values)]


@dataclass(frozen=True)
class RunRows:
    """What a run trains on: its options with --short-windows resolved, the series read, the rule of their
    rows and the series split by it."""
    options: Options
    read: ReadSeries
    rule: RowRule
    series: SeriesSet

    def refit(self) -> SeriesSet:
        """The same series with every row trained on, none held out."""
        return split_by(self.options, self.read, self.rule.refit())


def run_rows(options: Options) -> RunRows:
    """The series of --csv split into the rows of the run; the short windows chosen, where auto chose them,
    said on stdout first."""
    read = read_csv_series(options)
    options, why = short_windows_of(options, read)
    if why is not None:
        print(f"short windows: {options.short_windows} ({why})", flush=True)
    rule = row_rule(options, read)
    return RunRows(options, read, rule, split_by(options, read, rule))


def split_by(options: Options, read: ReadSeries, rule: RowRule) -> SeriesSet:
    return series_set(read.tables(options.csv), read.one is None, rule, read.freq)


def read_csv_series(options: Options) -> ReadSeries:
    fmt = files.series_format(options)
    if options.long is not None:
        many = files.read_series_list(options.csv, fmt)
        found = [(s.columns[0], s.values[:, 0], season_of(s.freq), measures_season(s.freq)) for s in many]
        return ReadSeries(found, None, files.describe_freq(many[0]) if many else "", many[0].freq if many else None,
                          [pair for s in many for pair in file_calendars(s)])
    one = files.read_series(options.csv, fmt)
    return ReadSeries([], one, files.describe_freq(one), one.freq, file_calendars(one))


def row_rule(options: Options, read: ReadSeries) -> RowRule:
    """The settings of the run's rows: its holdout, else the rows given (by --split-record too) or each
    series' own split."""
    if options.holdout is not None:
        return RowRule(options.holdout, options.horizon, options.short_windows)
    train_rows, val_rows = options.train_rows, options.val_rows
    if options.split_record is not None and read.one is not None:
        train_rows, val_rows = split_record_rows(options, read.one)
    return RowRule(None, options.horizon, options.short_windows, train_rows, val_rows, options.test_rows)


def split_record_rows(options: Options, series: files.Series) -> tuple[Rows, Rows]:
    """The train and validation rows of --split-record, which must be the record of this very series."""
    record = splits.read_record(options.split_record)
    where = f"--split-record {options.split_record}"
    if not splits.same_file(record.csv, options.csv):
        raise ToolError(f"{where}: is the record of {record.csv}, not of --csv {options.csv}")
    if record.rows != len(series.values) or record.columns != list(series.columns):
        raise ToolError(f"{where}: records {record.rows} rows of columns {', '.join(record.columns)}; --csv "
                        f"{options.csv} has {len(series.values)} rows of columns {', '.join(series.columns)}")
    if record.split is None:
        raise ToolError(f"{where}: records no split of the series (windows chosen by {record.label})")
    check_record(record, options.split_record, options.csv, series)
    return record.split.train, record.split.val


def short_windows_of(options: Options, read: ReadSeries) -> tuple[Options, str | None]:
    """The options with --short-windows auto resolved, and the reason in words where it was: with a
    holdout, all where some series is too short for a whole window before its holdout (so the network
    learns the extended histories it will be given), else none (whole windows, which on the M4 Hourly
    rows trained better members than windows of extended histories too); needed without a holdout."""
    if options.short_windows != "auto":
        return options, None
    if options.holdout is None:
        return dataclasses.replace(options, short_windows="needed"), None
    whole = RowRule(options.holdout, options.horizon).whole_window_rows()
    lengths = read.lengths()
    short = sum(n < whole for n in lengths)
    if short:
        why = f"{short} of the {len(lengths)} series are shorter than a whole window before the holdout, {whole} rows"
        return dataclasses.replace(options, short_windows="all"), why
    why = f"every series holds a whole window before the holdout, {whole} rows"
    return dataclasses.replace(options, short_windows="none"), why
