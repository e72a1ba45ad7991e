"""Whole-number arguments of the Python API (h, windows, step, season): an int or a numpy integer,
never a bool, a float or a text, so that h=True is not read as 1 step, nor h=2.5 cut to 2."""

from __future__ import annotations

import operator

import numpy as np


def count(value, name: str, low: int, high: int | None = None, unit: str = "") -> int:
    """value as a Python int from low to high (no limit if None), or ValueError naming the argument,
    what it needs and what it was."""
    number = None
    if not isinstance(value, (bool, np.bool_)):
        try:
            number = operator.index(value)  # int, numpy integers and 0-d integer arrays; not floats
        except TypeError:
            pass
    if number is None or number < low or (high is not None and number > high):
        of = f" of {unit}" if unit else ""
        need = f"from {low} to {high}" if high is not None else f"of at least {low}"
        raise ValueError(f"{name} must be a whole number{of} {need}, found {value!r}")
    return number
