"""A network whose members read logarithms (Forecaster.transform "log") forecasts from values above 0
only. The engine refuses any other by its place in the array it was given; the frame routes refuse it
first by the series' name, which is what their caller knows. Either names the value as it was given:
the engine reads float32, where a float64 1e-50 is 0.0 and 1e39 is inf, so the message says both."""

from __future__ import annotations

from typing import Callable

import numpy as np

# The engine's words (network_transform.cpp).
WHY = "this network reads the logarithms of its windows, of values above 0"


def unreadable(values: np.ndarray) -> np.ndarray:
    """Where values have no logarithm: not above 0, or not finite."""
    return ~(np.isfinite(values) & (values > 0))


def held(given, read) -> str:
    """A refused value as a message names it: as given, and what float32 made of it where the cast alone
    took its logarithm away ("1e-50, which is 0.0 in float32")."""
    text = repr(float(given))
    if unreadable(np.float32(read)) and not unreadable(np.float64(given)):
        text += f", which is {float(read)!r} in float32"
    return text


def refuse_unreadable(forecaster: object, windows: np.ndarray, names: list[str], when: list[str] | None = None,
                      given: Callable[[int], np.ndarray] | None = None) -> None:
    """windows [n][336]: the window each series (or origin) is forecast from, extended where short;
    ValueError naming the first that holds a value without a logarithm once in float32, as the engine
    reads it, and when (its cutoff). given(i): window i before float32, where windows are already cast."""
    if getattr(forecaster, "transform", "none") != "log":
        return
    with np.errstate(over="ignore"):  # a value beyond float32 is inf there, and refused as such
        read = np.asarray(windows, dtype=np.float32)
    bad = unreadable(read)
    rows = np.flatnonzero(bad.any(axis=1))
    if len(rows):
        i = int(rows[0])
        j = int(np.flatnonzero(bad[i])[0])
        value = (windows[i] if given is None else given(i))[j]
        at = "" if when is None else f" (the origin at {when[i]})"
        raise ValueError(f"series {names[i]!r}{at}: its window holds {held(value, read[i, j])}: {WHY}")
