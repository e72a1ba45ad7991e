"""Interval levels written either way, on the command line and in Python alike: as a fraction
(0.8) or as a percentage (80). A level above 1 is a percentage, strictly below 100; any other a
fraction, strictly between 0 and 1. A level is read as the decimal it was written as, so that
80, 0.8 and "80" are the one float 0.8, whose rank conformal.rank works out exactly."""

from __future__ import annotations

import argparse
from decimal import Decimal, InvalidOperation

import numpy as np

NEED = "a level is a fraction strictly between 0 and 1 (0.8) or a percentage strictly between 1 and 100 (80)"


def fraction_of(written: str) -> float | None:
    """The fraction of a level written as this decimal, or None where it names none."""
    try:
        level = Decimal(written)
    except InvalidOperation:
        return None
    if not level.is_finite() or not 0 < level < 100 or level == 1:
        return None
    return float(level / 100 if level > 1 else level)


def level_of(value) -> float:
    """The fraction of a level given in Python (80 or 0.8, a number); ValueError otherwise."""
    number = isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_))
    # str, not repr: a numpy float32 0.8 prints as the 0.8 it was written as.
    fraction = fraction_of(str(value)) if number else None
    if fraction is None:
        raise ValueError(f"{NEED}, found {value!r}")
    return fraction


def percent(fraction: float) -> str:
    """The level as a percentage without trailing zeros: 0.8 -> "80", 0.999 -> "99.9"."""
    return format((Decimal(repr(fraction)) * 100).normalize(), "f")


def level_list(text: str) -> list[float]:
    """argparse type for one or more different levels, such as 0.8,0.95 or 80,95, as fractions."""
    levels = []
    for part in text.split(","):
        fraction = fraction_of(part)
        if fraction is None:
            raise argparse.ArgumentTypeError(f"{text!r}: {NEED}, not {part!r}")
        levels.append(fraction)
    if len(set(levels)) != len(levels):
        raise argparse.ArgumentTypeError(f"{text!r} names a level twice")
    return levels


def one_level(text: str) -> float:
    """argparse type for one level, such as 0.8 or 80, as a fraction."""
    levels = level_list(text)
    if len(levels) != 1:
        raise argparse.ArgumentTypeError(f"{text!r}: one level is needed")
    return levels[0]
