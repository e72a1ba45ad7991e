"""Naive2's seasonality test, which backtest runs on every origin's whole history: the autocorrelations
(from the power spectrum at long seasons) against the competition's formula summed lag by lag, and the
decision alike on histories constant, short, long and at the threshold itself."""

from __future__ import annotations

import unittest

import numpy as np

from morv_patchtst import measures

# How far the spectrum's autocorrelations may be from the formula's: far below any margin that decides.
TOLERANCE = 1e-12


def formula(x: np.ndarray, lags: int) -> np.ndarray:
    """The sample autocorrelations written out, each sum in numpy's order over the products of one lag:
    sum_t (x_t - mean)(x_{t+k} - mean) / sum_t (x_t - mean)^2."""
    d = x - x.mean()
    sums = np.array([(d[k:] * d[:len(d) - k]).sum() for k in range(lags + 1)])
    with np.errstate(divide="ignore", invalid="ignore"):
        return sums / sums[0]


def margin(x: np.ndarray, m: int) -> float:
    """How far |r_m| lies above the competition's 90 % limit, by the formula."""
    r = formula(x, m)
    return abs(r[m]) - 1.645 * np.sqrt((1 + 2 * np.sum(r[1:m] ** 2)) / len(x))


def seasonal_by_formula(x: np.ndarray, m: int) -> bool:
    return m > 1 and len(x) >= 3 * m and bool(margin(x, m) > 0)


def at_threshold(base: np.ndarray, pattern: np.ndarray, m: int) -> tuple[np.ndarray, np.ndarray]:
    """base + a * pattern for the two neighbouring amplitudes a between which the formula's decision turns."""
    lo, hi = 0.0, 1.0
    while margin(base + hi * pattern, m) <= 0:
        hi *= 2
    for _ in range(200):
        mid = (lo + hi) / 2
        if mid in (lo, hi):
            break
        lo, hi = (mid, hi) if margin(base + mid * pattern, m) <= 0 else (lo, mid)
    return base + lo * pattern, base + hi * pattern


def histories() -> list[tuple[str, np.ndarray, int]]:
    rng = np.random.default_rng(11)
    t = np.arange(3000)
    daily = np.sin(2 * np.pi * t / 24)
    noise = rng.normal(0, 1, 3000)
    # A day of quarter hours: a season the power spectrum serves
    below, above = at_threshold(100 + noise[:400], np.sin(2 * np.pi * t[:400] / 96), 96)
    long_t = np.arange(200_000)
    return [
        ("constant", np.full(500, 7.0), 24),
        ("constant of an inexact mean", np.full(300, 0.1), 12),
        ("short: under three seasons", 100 + daily[:71] + noise[:71], 24),
        ("three seasons exactly", 100 + daily[:72] + noise[:72], 24),
        ("seasonal", 100 + 5 * daily + noise, 24),
        ("noise", 100 + noise, 24),
        ("a random walk far from 0", 1e6 + np.cumsum(noise), 168),
        ("spikes", np.where(t % 500 == 0, 1e9, 1.0) + 1e-3 * noise, 52),
        ("just below the threshold", below, 96),
        ("just above the threshold", above, 96),
        ("a day of minutes over 200000 rows", 50 + np.sin(2 * np.pi * long_t / 1440) + rng.normal(0, 3, 200_000),
         1440),
    ]


class SeasonalityTest(unittest.TestCase):
    def test_the_autocorrelations_are_the_formulas(self) -> None:
        # Summed lag by lag at short seasons, the formula's to the bit; from the spectrum at any, within TOLERANCE.
        for name, x, m in histories():
            expected = formula(x, m)
            with self.subTest(name):
                got = measures.autocorrelations(x[None], m)[0]
                if m < measures.SPECTRUM_LAGS:
                    np.testing.assert_array_equal(got, expected)
                spectrum = measures.spectrum_autocorrelations(x[None], m)[0]
                np.testing.assert_array_equal(np.isnan(spectrum), np.isnan(expected))
                np.testing.assert_allclose(spectrum, expected, rtol=0, atol=TOLERANCE, equal_nan=True)
                np.testing.assert_allclose(got, expected, rtol=0, atol=TOLERANCE, equal_nan=True)

    def test_the_decision_is_the_formulas(self) -> None:
        found = histories()
        for name, x, m in found:
            with self.subTest(name):
                self.assertEqual(bool(measures.is_seasonal(x[None], m)[0]), seasonal_by_formula(x, m))
        # The pair at the threshold is decided either way by the formula, and alike in a batch of rows.
        named = {name: x for name, x, _ in found}
        pair = np.stack([named["just below the threshold"], named["just above the threshold"]])
        self.assertEqual([seasonal_by_formula(x, 96) for x in pair], [False, True])
        np.testing.assert_array_equal(measures.is_seasonal(pair, 96), [False, True])


if __name__ == "__main__":
    unittest.main()
