"""intervals: the corrected quantile of each step and variable, and bounds rounded outwards."""

from __future__ import annotations

import unittest

import numpy as np

from morv_patchtst import conformal


class QuantileTest(unittest.TestCase):
    def test_rank_with_the_finite_sample_correction(self) -> None:
        # (n, level, ceil((n + 1) x level) worked out by hand); above n means no finite bound
        for n, level, k in [(9, 0.8, 8), (9, 0.7, 7), (10, 0.7, 8), (4, 0.8, 4), (3, 0.8, 4), (19, 0.95, 19),
                            (18, 0.95, 19), (1, 0.5, 1), (99, 0.9, 90), (100, 0.9, 91), (2785, 0.95, 2647)]:
            with self.subTest(n=n, level=level):
                self.assertEqual(conformal.rank(n, level), k)
        # (level, fewest windows for a finite bound)
        for level, need in [(0.5, 1), (0.8, 4), (0.9, 9), (0.95, 19), (0.99, 99), (0.7, 3)]:
            with self.subTest(level=level):
                self.assertEqual(conformal.windows_needed(level), need)
                self.assertLessEqual(conformal.rank(need, level), need)
                self.assertGreater(conformal.rank(need - 1, level), need - 1)

    def test_quantile_of_each_step_and_variable(self) -> None:
        # Errors 1..9 in a shuffled order at every step and variable, scaled by step and variable.
        rng = np.random.default_rng(1)
        cell = np.arange(96 * 7).reshape(96, 7) + 1.0
        errors = np.stack([rng.permutation(9) + 1.0 for _ in range(96 * 7)], axis=1).reshape(9, 96, 7) * cell
        # (level, the k-th smallest: ceil(10 x level))
        for level, k in [(0.8, 8), (0.7, 7), (0.5, 5), (0.05, 1), (0.9, 9)]:
            with self.subTest(level=level):
                np.testing.assert_array_equal(conformal.quantiles(errors, level), k * cell)
        self.assertTrue(np.isinf(conformal.quantiles(errors, 0.95)).all())

    def test_bounds_round_outwards(self) -> None:
        forecast = np.array([1.0, 3.0, -7.0, 1e6], dtype=np.float32).reshape(1, 4, 1) * np.ones((1, 1, 7), np.float32)
        for q in [0.1, 1 / 3, 1e-9, 0.0]:
            with self.subTest(q=q):
                lower, upper = conformal.bounds(forecast, np.full((4, 7), q))
                self.assertEqual((lower.dtype, upper.dtype), (np.dtype("<f4"), np.dtype("<f4")))
                exact = forecast.astype(np.float64)
                self.assertTrue((lower.astype(np.float64) <= exact - q).all())
                self.assertTrue((upper.astype(np.float64) >= exact + q).all())
                # ... by no more than one float32 step
                self.assertTrue((np.nextafter(lower, np.float32(np.inf)).astype(np.float64) > exact - q).all())


if __name__ == "__main__":
    unittest.main()
