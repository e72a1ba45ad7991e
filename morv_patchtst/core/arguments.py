"""argparse types shared by the tools; each refusal names the text given and what is needed."""

from __future__ import annotations

import argparse
import math
from typing import Callable

from morv_patchtst.core.shapes import PRED_LEN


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


def whole_number(low: int, high: int | None = None, need: str = "", why_high: str = "") -> Callable[[str], int]:
    """argparse type for a whole number from low to high (no limit if None); need words the
    refusal of one outside, and why_high follows the refusal of a larger one."""
    if not need:
        need = f"a whole number from {low} to {high} is needed" if high is not None else f"at least {low} is needed"

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"{text!r}: {need}")
        if high is not None and value > high:
            raise argparse.ArgumentTypeError(f"{text!r}: {need}{why_high}")
        return value

    return parse


positive_int = whole_number(1)


def finite_number(low: float, high: float = math.inf, *, low_allowed: bool, unit: str = "") -> Callable[[str], float]:
    """argparse type for a finite x with low < x < high (low <= x if low_allowed), a number of unit if given."""
    noun = f"number of {unit}" if unit else "number"
    if high < math.inf:
        need = f"a {noun} x with {low:g} {'<=' if low_allowed else '<'} x < {high:g}"
    else:
        need = f"a finite {noun} {'of at least' if low_allowed else 'above'} {low:g}"

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a {noun}") from None
        if not (math.isfinite(value) and (value >= low if low_allowed else value > low) and value < high):
            raise argparse.ArgumentTypeError(f"{text!r}: {need} is needed")
        return value

    return parse


def add_horizon_option(parser: argparse.ArgumentParser) -> None:
    """--horizon H: the steps per forecast of forecast files without morv-forecast's record beside them."""
    parser.add_argument("--horizon", type=whole_number(1, PRED_LEN), metavar="H",
                        help=f"steps per forecast in the forecast files, 1 to {PRED_LEN} (default: as morv-forecast's "
                             f"record beside a file says, else {PRED_LEN})")


def step_list(text: str) -> list[int]:
    """argparse type for a comma-separated list of different horizon steps 1..96 (checked against the
    forecasts' horizon once it is known: steps_beyond)."""
    try:
        chosen = [int(p) for p in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a list of horizon steps such as 1,24,96") from None
    if any(not 1 <= k <= PRED_LEN for k in chosen):
        raise argparse.ArgumentTypeError(f"{text!r}: horizon steps are numbered 1 to {PRED_LEN}")
    if len(set(chosen)) != len(chosen):
        raise argparse.ArgumentTypeError(f"{text!r} names a step twice")
    return StepList(chosen, text)


class StepList(list):
    """Horizon steps as given to --steps, with the text they were given as for messages."""

    def __init__(self, steps: list[int], text: str):
        super().__init__(steps)
        self.text = text


def steps_beyond(steps: list[int], horizon: int) -> str | None:
    """What is wrong with --steps for forecasts of horizon steps, or None."""
    if all(k <= horizon for k in steps):
        return None
    text = getattr(steps, "text", ",".join(map(str, steps)))
    return f"--steps {text}: the forecasts have {horizon} steps, numbered 1 to {horizon}"
