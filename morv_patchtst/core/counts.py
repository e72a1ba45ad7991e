"""Whole-number arguments of the Python API (h, windows, step, season): an int or a numpy integer,
never a bool, a float or a text, so that h=True is not read as 1 step, nor h=2.5 cut to 2."""

from __future__ import annotations

import operator

import numpy as np

from morv_patchtst.core.shapes import PRED_LEN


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


class _NetworksHorizon:
    """The default h of the frame API: every step the forecaster's network was trained for."""

    def __repr__(self) -> str:
        return "the network's horizon"


NETWORKS_HORIZON = _NetworksHorizon()


def steps_asked(h, forecaster) -> int:
    """h as a count of steps from 1 to 96; NETWORKS_HORIZON is the forecaster's `horizon` (a
    network trained for fewer steps forecasts no further), 96 for one that has none."""
    if h is NETWORKS_HORIZON:
        horizon = getattr(forecaster, "horizon", PRED_LEN)
        h = horizon if isinstance(horizon, int) and not isinstance(horizon, bool) else PRED_LEN
    return count(h, "h", 1, PRED_LEN, "steps")
