"""Cut a series CSV into a windows file for morv-patchtst, and the matching truth file.

The CSV is wide (a date column and K value columns, such as the ETT files' seven) or long
(--long ID,DATE,VALUE: a row per series and timestamp, K series). Windows file:
n x 336 x K float32 (little-endian, no header), window w holding CSV rows start_w ..
start_w + 335 of every series. Truth file: n x 96 x K, the rows each window forecasts.
A window whose input would start before the CSV's first row (a series of fewer than 336
rows, or --rows A:B with A below 336) holds the 16 or more rows there are, extended to 336
by the short-history rule (morv_patchtst.series.short_history) at the calendar's season,
with a note on stderr; its start row is negative.
Windows are stride 1: --split test on ETTh1 gives 2785 windows. The dates follow one
calendar (--freq, else inferred), or, for a date column of plain integers (a series without
dates), rise by one constant step; missing values are refused unless --fill interpolate.
--split and --rows need series on shared timestamps; --last N takes each series' own
newest rows, whatever its length and end.

    /usr/bin/python3 -m morv_patchtst.make_windows --csv ETTh1.csv --split test \\
        --windows test.bin --truth test-truth.bin
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

from morv_patchtst.core import atomic_write, cli, floatfile
from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN
from morv_patchtst.series import ett, files, splits
from morv_patchtst.series.choice import (WindowRequest, add_window_choice, extension_note, last_of_each, make_record,
                                         make_record_of_each, window_request)


def make_windows(csv: str, request: WindowRequest, windows: str, truth: str | None,
                 fmt: files.SeriesFormat = files.SeriesFormat()) -> None:
    """Write the chosen windows of the CSV, and their truth if a path is given; say what was written."""
    # Windows written to a FIFO, a device or a standard output (whatever it leads to) have no
    # folder of their own to keep a record in.
    own_file = not os.path.exists(windows) or (os.path.isfile(windows) and not atomic_write.names_a_descriptor(windows))
    record = splits.record_path(windows) if own_file else None
    outputs = [windows] + ([record] if record else []) + ([truth] if truth is not None else [])
    atomic_write.refuse_inputs(outputs, [csv])
    if request.last is not None and fmt.long is not None:
        _last_of_each(csv, request, windows, record, fmt)
        return

    series = files.read_series(csv, fmt)
    choice = request.choose(series)
    # The record beside the windows tells the other tools the CSV, the choice and the split.
    outputs = [(windows, floatfile.batch_writer(ett.input_windows(series, choice.starts)))]
    if record:
        outputs.append((record, splits.record_writer(make_record(csv, series, request, choice,
                                                                 files.format_record(fmt)))))
    if truth is not None:
        known = ett.gather(series.values, choice.starts, PRED_LEN, offset=SEQ_LEN)
        outputs.append((truth, floatfile.batch_writer(known)))
    atomic_write.write_all(outputs)
    note = extension_note([(series, choice)])
    if note:
        print(note, file=sys.stderr)
    first, last = int(choice.starts[0]), int(choice.starts[-1])
    k = len(series.columns)
    print(f"{len(choice.starts)} windows of {k} variable{'s' if k != 1 else ''} for {choice.label}; "
          f"inputs start at rows {first} to {last}", file=sys.stderr)


def _last_of_each(csv: str, request: WindowRequest, windows: str, record: str | None,
                  fmt: files.SeriesFormat) -> None:
    """--last N of a long CSV: each series' own newest rows, side by side as K variables, with the record
    that gives the tools each series' own rows."""
    chosen = last_of_each(csv, fmt, request.last)
    columns = [ett.input_windows(s, choice.starts)[:, :, 0] for s, choice in chosen]
    batch = np.stack(columns, axis=2)
    outputs = [(windows, floatfile.batch_writer(batch))]
    if record:
        made = make_record_of_each(csv, chosen, request, files.format_record(fmt))
        outputs.append((record, splits.record_writer(made)))
    atomic_write.write_all(outputs)
    note = extension_note(chosen)
    if note:
        print(note, file=sys.stderr)
    k, choice = len(chosen), chosen[0][1]
    print(f"{len(batch)} windows of {k} series for {choice.label}; each series' newest input ends at its "
          "own last row", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog=cli.command_name("morv_patchtst.make_windows"), description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--csv", required=True,
                   help="series CSV: a date column and any number of value columns, or a long CSV with --long")
    files.add_series_options(p)
    add_window_choice(p)
    p.add_argument("--windows", required=True, metavar="PATH", help="windows file to write")
    p.add_argument("--truth", metavar="PATH", help="truth file to write (not with --last)")
    args = p.parse_args(argv)
    if args.truth is not None and args.last is not None:
        p.error("--truth: the future of --last windows is unknown")
    make_windows(args.csv, window_request(args), args.windows, args.truth, files.series_format(args))
    return 0


def command() -> None:
    cli.run(main)


if __name__ == "__main__":
    command()
