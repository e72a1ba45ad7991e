"""The --split, --rows and --last options that choose the windows of a series, as every data tool takes them."""

from __future__ import annotations

import argparse
from dataclasses import dataclass

from morv_patchtst.core.arguments import positive_int, row_range
from morv_patchtst.series import ett


def add_window_choice(parser: argparse.ArgumentParser, required: bool = True) -> None:
    """The three options, exactly one of them; optional where they name the choice that made a given file."""
    group = parser.add_mutually_exclusive_group(required=required)
    if required:
        group.add_argument("--split", choices=list(ett.SPLITS),
                           help="standard split: forecast rows train 336:8640, val 8640:11520, test 11520:14400")
        group.add_argument("--rows", type=row_range, metavar="A:B",
                           help="forecast rows A (at least 336) to B, end exclusive; stride 1")
        group.add_argument("--last", type=positive_int, metavar="N",
                           help="the last N windows, the newest ending its input at the last row "
                                "(forecasts of the unknown future; no truth)")
    else:
        group.add_argument("--split", choices=list(ett.SPLITS), help="the --split that made the windows")
        group.add_argument("--rows", type=row_range, metavar="A:B", help="the --rows that made the windows")
        group.add_argument("--last", type=positive_int, metavar="N", help="the --last that made the windows")


@dataclass(frozen=True)
class WindowRequest:
    """The window choice as given: at most one of a split, forecast rows A:B or the last N windows."""
    split: str | None = None
    rows: tuple[int, int] | None = None
    last: int | None = None

    @property
    def given(self) -> bool:
        return self.split is not None or self.rows is not None or self.last is not None

    def choose(self, n_rows: int) -> ett.WindowChoice:
        return ett.choose_windows(n_rows, split=self.split, rows=self.rows, last=self.last)


def window_request(args: argparse.Namespace) -> WindowRequest:
    """The choice from parsed arguments that have the three options."""
    return WindowRequest(args.split, args.rows, args.last)
