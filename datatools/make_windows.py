"""Cut an ETT-style CSV into a windows file for morv-patchtst, and the matching truth file.

Windows file: n x 336 x 7 float32 (little-endian, no header), window w holding CSV rows
start_w .. start_w + 335. Truth file: n x 96 x 7, the rows each window forecasts.
Windows are stride 1: --split test on ETTh1 gives 2785 windows.

    /usr/bin/python3 -m datatools.make_windows --csv ETTh1.csv --split test \\
        --windows test.f32 --truth test-truth.f32
"""

from __future__ import annotations

import argparse
import sys

from datatools import atomic_write, cli, ett, floatfile


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m datatools.make_windows", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--csv", required=True, help="series CSV: a date column and 7 value columns")
    cli.add_window_choice(p)
    p.add_argument("--windows", required=True, metavar="PATH", help="windows file to write")
    p.add_argument("--truth", metavar="PATH", help="truth file to write (not with --last)")
    args = p.parse_args(argv)
    if args.truth is not None and args.last is not None:
        p.error("--truth: the future of --last windows is unknown")
    outputs = [args.windows] + ([args.truth] if args.truth is not None else [])
    atomic_write.refuse_inputs(outputs, [args.csv])

    series = ett.read_series(args.csv)
    choice = cli.window_choice(args, len(series.values))
    outputs = [(args.windows, floatfile.batch_writer(ett.gather(series.values, choice.starts, ett.SEQ_LEN)))]
    if args.truth is not None:
        truth = ett.gather(series.values, choice.starts, ett.PRED_LEN, offset=ett.SEQ_LEN)
        outputs.append((args.truth, floatfile.batch_writer(truth)))
    atomic_write.write_all(outputs)
    first, last = int(choice.starts[0]), int(choice.starts[-1])
    print(f"{len(choice.starts)} windows for {choice.label}; inputs start at rows {first} to {last}",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    cli.run(main)
