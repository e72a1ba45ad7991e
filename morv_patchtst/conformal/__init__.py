"""Split conformal arithmetic: the rank of the corrected quantile, the half-widths of a level per
horizon step and variable, bounds around forecasts, and recalibration as forecasts are made."""

from __future__ import annotations

import math
from fractions import Fraction

import numpy as np


def rank(n: int, level: float) -> int:
    """The rank k (from 1) of the finite-sample corrected quantile of n errors; above n: no finite bound."""
    # In exact decimals: in floats 11 x 0.7 is 7.700000000000001, and 10 x 0.7 lands above 7.
    return math.ceil((n + 1) * _exact(level))


def _exact(level: float) -> Fraction:
    """The level as the decimal it was written as (its shortest repr)."""
    return Fraction(repr(level))


def windows_needed(level: float) -> int:
    """The fewest calibration windows that give the level a finite bound: (n + 1) x level <= n."""
    x = _exact(level)
    return math.ceil(x / (1 - x))


def too_few_windows(level: float) -> str:
    """What a level without a finite bound lacks, for the notes that say so."""
    return f"level {level:g} needs at least {windows_needed(level)} calibration windows"


def absolute_errors(forecast: np.ndarray, truth: np.ndarray) -> np.ndarray:
    """[n][H][K] |forecast - truth| in float64."""
    return np.abs(forecast.astype(np.float64) - truth.astype(np.float64))


def quantiles(errors: np.ndarray, level: float) -> np.ndarray:
    """[H][K]: the rank(n, level)-th smallest of the n absolute errors [n][H][K], or infinity."""
    n = len(errors)
    k = rank(n, level)
    if k > n:
        return np.full(errors.shape[1:], np.inf)
    return np.sort(errors, axis=0)[k - 1]


def outward(values: np.ndarray, down: bool) -> np.ndarray:
    """float64 values as float32, rounded down (or up) so that the bound never moves inwards."""
    as32 = values.astype(np.float32)
    wrong = as32 > values if down else as32 < values
    return np.where(wrong, np.nextafter(as32, np.float32(-np.inf if down else np.inf)), as32).astype("<f4")


def bounds(forecast: np.ndarray, half_width: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    f = forecast.astype(np.float64)
    return outward(f - half_width, down=True), outward(f + half_width, down=False)


def rolling_bounds(before_errors: np.ndarray, forecast: np.ndarray, truth: np.ndarray, recent: int,
                   level: float) -> tuple[np.ndarray, np.ndarray]:
    """Bounds of window i from the latest `recent` errors complete at its origin: windows are
    consecutive at stride 1, so window j's truth over the H forecast steps is complete at window i's
    origin when j + H <= i."""
    h = forecast.shape[1]
    errors = np.concatenate([before_errors, absolute_errors(forecast, truth)])
    k = rank(recent, level)
    lower = np.empty(forecast.shape, "<f4")
    upper = np.empty(forecast.shape, "<f4")
    for i in range(len(forecast)):
        end = len(before_errors) + max(0, i - h + 1)
        known = errors[end - recent:end]
        q = np.full(forecast.shape[1:], np.inf) if k > recent else np.partition(known, k - 1, axis=0)[k - 1]
        lower[i], upper[i] = (b[0] for b in bounds(forecast[i:i + 1], q))
    return lower, upper
