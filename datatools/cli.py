"""Command-line pieces shared by the data tools: the window choice and error reporting."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Callable

from datatools import ett


def row_range(text: str) -> tuple[int, int]:
    """argparse type for A:B (0 <= A < B)."""
    lo, sep, hi = text.partition(":")
    try:
        if not sep:
            raise ValueError
        a, b = int(lo), int(hi)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a row range A:B") from None
    if not 0 <= a < b:
        raise argparse.ArgumentTypeError(f"{text!r}: a row range A:B needs 0 <= A < B")
    return a, b


def whole_number_from(low: int, need: str = "") -> Callable[[str], int]:
    """argparse type for a whole number of at least low; need words the refusal of a smaller one."""
    need = need or f"at least {low} is needed"

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"{text!r}: {need}")
        return value

    return parse


positive_int = whole_number_from(1)


def add_window_choice(parser: argparse.ArgumentParser) -> None:
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--split", choices=list(ett.SPLITS),
                       help="standard split: forecast rows train 336:8640, val 8640:11520, test 11520:14400")
    group.add_argument("--rows", type=row_range, metavar="A:B",
                       help="forecast rows A (at least 336) to B, end exclusive; stride 1")
    group.add_argument("--last", type=positive_int, metavar="N",
                       help="the last N windows, the newest ending its input at the last row "
                            "(forecasts of the unknown future; no truth)")


def window_choice(args: argparse.Namespace, n_rows: int) -> ett.WindowChoice:
    return ett.choose_windows(n_rows, split=args.split, rows=args.rows, last=args.last)


def run(main: Callable[[], int]) -> None:
    """Run a tool's main; bad input ends with "error: ..." on stderr and status 1."""
    try:
        status = main()
    except ett.DataError as e:
        print(f"error: {e}", file=sys.stderr)
        status = 1
    except BrokenPipeError:
        # The reader of stdout went away (e.g. `| head`): no traceback, and keep
        # the exit-time flush from failing again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 1
    sys.exit(status)
