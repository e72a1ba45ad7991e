"""A network whose members read logarithms (Forecaster.transform "log") forecasts from values above 0
only. The engine refuses any other by its place in the array it was given; the frame routes refuse it
first by the series' name, which is what their caller knows."""

from __future__ import annotations

import numpy as np

# The engine's words (network_transform.cpp).
WHY = "this network reads the logarithms of its windows, of values above 0"


def unreadable(values: np.ndarray) -> np.ndarray:
    """Where values have no logarithm: not above 0, or not finite."""
    return ~(np.isfinite(values) & (values > 0))


def refuse_unreadable(forecaster: object, windows: np.ndarray, names: list[str], when: list[str] | None = None) -> None:
    """windows [n][336]: the window each series (or origin) is forecast from, extended where short;
    ValueError naming the first that holds a value without a logarithm, and when (its cutoff)."""
    if getattr(forecaster, "transform", "none") != "log":
        return
    bad = unreadable(windows)
    rows = np.flatnonzero(bad.any(axis=1))
    if len(rows):
        i = int(rows[0])
        value = windows[i][bad[i]][0]
        at = "" if when is None else f" (the origin at {when[i]})"
        raise ValueError(f"series {names[i]!r}{at}: its window holds {float(value)!r}: {WHY}")
