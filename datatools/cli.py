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


class StdoutError(Exception):
    """A write to standard output failed (a full disk, a reader gone); carries the OSError."""

    def __init__(self, error: OSError):
        super().__init__(error)
        self.error = error


class _GuardedStdout:
    """sys.stdout with its failures raised as StdoutError, so they can be told from other OSErrors."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text: str) -> int:
        try:
            return self._stream.write(text)
        except OSError as e:
            raise StdoutError(e) from e

    def flush(self) -> None:
        try:
            self._stream.flush()
        except OSError as e:
            raise StdoutError(e) from e

    def __getattr__(self, name: str):
        return getattr(self._stream, name)


def run(main: Callable[[], int]) -> None:
    """Run a tool's main; bad input or a failed write to stdout ends with "error: ..." on stderr and status 1."""
    stdout = sys.stdout
    if stdout is not None:  # None when started with stdout closed
        sys.stdout = _GuardedStdout(stdout)
    try:
        status = main()
        # Flushed here, not at exit, so that a failure is reported like any other.
        if stdout is not None:
            sys.stdout.flush()
    except ett.DataError as e:
        print(f"error: {e}", file=sys.stderr)
        status = 1
    except StdoutError as e:
        print(f"error: standard output: {os.strerror(e.error.errno)} (os error {e.error.errno})", file=sys.stderr)
        # What could not be written is still buffered: keep the exit-time flush from failing again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), stdout.fileno())
        status = 1
    finally:
        sys.stdout = stdout
    sys.exit(status)
