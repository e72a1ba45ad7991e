"""intervals: the corrected quantile, bounds and their coverage, and the input refused."""

from __future__ import annotations

import json
import unittest

import numpy as np

from datatools import intervals
from datatools.tests.fixtures import NAMES, ToolTest, run_tool, write_csv


def alternating(row: int, var: int, shift: float = 0.0) -> float:
    """Rows 0:4 alternate around 100 + shift, so variable v has population std v + 1 there."""
    return 100.0 + shift + (var + 1) * (1 if row % 2 else -1) if row < 4 else 5000.0 + row


class QuantileTest(unittest.TestCase):
    def test_rank_with_the_finite_sample_correction(self) -> None:
        # (n, level, ceil((n + 1) x level) worked out by hand); above n means no finite bound
        for n, level, k in [(9, 0.8, 8), (9, 0.7, 7), (10, 0.7, 8), (4, 0.8, 4), (3, 0.8, 4), (19, 0.95, 19),
                            (18, 0.95, 19), (1, 0.5, 1), (99, 0.9, 90), (100, 0.9, 91), (2785, 0.95, 2647)]:
            with self.subTest(n=n, level=level):
                self.assertEqual(intervals.rank(n, level), k)
        # (level, fewest windows for a finite bound)
        for level, need in [(0.5, 1), (0.8, 4), (0.9, 9), (0.95, 19), (0.99, 99), (0.7, 3)]:
            with self.subTest(level=level):
                self.assertEqual(intervals.windows_needed(level), need)
                self.assertLessEqual(intervals.rank(need, level), need)
                self.assertGreater(intervals.rank(need - 1, level), need - 1)

    def test_quantile_of_each_step_and_variable(self) -> None:
        # Errors 1..9 in a shuffled order at every step and variable, scaled by step and variable.
        rng = np.random.default_rng(1)
        cell = np.arange(96 * 7).reshape(96, 7) + 1.0
        errors = np.stack([rng.permutation(9) + 1.0 for _ in range(96 * 7)], axis=1).reshape(9, 96, 7) * cell
        # (level, the k-th smallest: ceil(10 x level))
        for level, k in [(0.8, 8), (0.7, 7), (0.5, 5), (0.05, 1), (0.9, 9)]:
            with self.subTest(level=level):
                np.testing.assert_array_equal(intervals.quantiles(errors, level), k * cell)
        self.assertTrue(np.isinf(intervals.quantiles(errors, 0.95)).all())

    def test_bounds_round_outwards(self) -> None:
        forecast = np.array([1.0, 3.0, -7.0, 1e6], dtype=np.float32).reshape(1, 4, 1) * np.ones((1, 1, 7), np.float32)
        for q in [0.1, 1 / 3, 1e-9, 0.0]:
            with self.subTest(q=q):
                lower, upper = intervals.bounds(forecast, np.full((4, 7), q))
                self.assertEqual((lower.dtype, upper.dtype), (np.dtype("<f4"), np.dtype("<f4")))
                exact = forecast.astype(np.float64)
                self.assertTrue((lower.astype(np.float64) <= exact - q).all())
                self.assertTrue((upper.astype(np.float64) >= exact + q).all())
                # ... by no more than one float32 step
                self.assertTrue((np.nextafter(lower, np.float32(np.inf)).astype(np.float64) > exact - q).all())


class IntervalToolTest(ToolTest):
    def files(self, name: str, n: int, seed: int, sigma: np.ndarray) -> None:
        """Forecasts and truths that differ by normal noise of spread sigma [96][7]."""
        rng = np.random.default_rng(seed)
        forecast = rng.normal(50, 10, (n, 96, 7)).astype("<f4")
        truth = (forecast + rng.normal(0, 1, (n, 96, 7)) * sigma).astype("<f4")
        forecast.tofile(self.dir / f"{name}-f.f32")
        truth.tofile(self.dir / f"{name}-t.f32")

    def test_coverage_of_known_noise_is_the_level(self) -> None:
        # The spread grows with the step and differs by variable, so each cell needs its own quantile.
        sigma = np.outer(1 + np.arange(96) / 20, np.arange(1, 8) / 2)
        n, m = 400, 3000
        self.files("cal", n, 1, sigma)
        self.files("test", m, 2, sigma)
        csv = write_csv(self.dir / "s.csv", 10, alternating)
        d = self.dir
        self.assertSucceeds(run_tool("intervals", "calibrate", "--forecast", d / "cal-f.f32", "--truth",
                                     d / "cal-t.f32",
                                     "--levels", "0.5,0.8,0.95", "--csv", csv, "--scale-from-train-rows", "0:4",
                                     "--out", d / "cal.json"))
        result = run_tool("intervals", "coverage", "--truth", d / "test-t.f32", "--forecast", d / "test-f.f32",
                          "--calibration", d / "cal.json", "--csv", csv, "--scale-from-train-rows", "0:4",
                          "--by-step", "--json")
        self.assertSucceeds(result)
        report = json.loads(result.stdout)
        self.assertEqual([r["level"] for r in report["intervals"]], [0.5, 0.8, 0.95])
        for rec in report["intervals"]:
            level = rec["level"]
            with self.subTest(level=level):
                # Sampling error of the test share and of each cell's calibration quantile.
                cell_sd = np.sqrt(level * (1 - level) * (1 / m + 1 / n))
                self.assertLess(abs(rec["coverage"] - level), 4 * cell_sd / np.sqrt(96 * 7) + 1 / (n + 1))
                for name in NAMES:
                    self.assertLess(abs(rec["per_variable"][name]["coverage"] - level), 4 * cell_sd / np.sqrt(96))
                for step in rec["by_step"]:
                    self.assertLess(abs(step["coverage"] - level), 4 * cell_sd / np.sqrt(7))
                # Width: twice the normal quantile of each cell's spread, on average.
                z = {0.5: 0.6745, 0.8: 1.2816, 0.95: 1.9600}[level]
                want = 2 * z * sigma.mean(axis=0)
                for v, name in enumerate(NAMES):
                    self.assertAlmostEqual(rec["per_variable"][name]["mean_width"] / want[v], 1, delta=0.05)
                self.assertAlmostEqual(rec["mean_width_standardised"] / np.mean(want / np.arange(1, 8)), 1, delta=0.05)

        # The same bounds written out by apply give the same coverage.
        self.assertSucceeds(run_tool("intervals", "apply", "--forecast", d / "test-f.f32", "--calibration",
                                     d / "cal.json", "--level", "0.8", "--csv", csv, "--lower", d / "lo.f32",
                                     "--upper", d / "hi.f32"))
        again = run_tool("intervals", "coverage", "--truth", d / "test-t.f32", "--lower", d / "lo.f32",
                         "--upper", d / "hi.f32", "--json")
        self.assertSucceeds(again)
        self.assertEqual(json.loads(again.stdout)["intervals"][0]["coverage"], report["intervals"][1]["coverage"])
        forecast = np.fromfile(d / "test-f.f32", "<f4").reshape(-1, 96, 7)
        cal = json.loads((d / "cal.json").read_text())
        q = np.array(next(x for x in cal["levels"] if x["level"] == 0.8)["half_width"])
        np.testing.assert_allclose(np.fromfile(d / "hi.f32", "<f4").reshape(-1, 96, 7), forecast + q, rtol=1e-6)
        self.assertEqual(cal["windows"], n)

    def test_recent_windows_and_too_few_for_a_level(self) -> None:
        sigma = np.ones((96, 7))
        self.files("cal", 10, 3, sigma)
        d = self.dir
        errors = np.abs(np.fromfile(d / "cal-f.f32", "<f4").astype(np.float64)
                        - np.fromfile(d / "cal-t.f32", "<f4")).reshape(10, 96, 7)
        result = run_tool("intervals", "calibrate", "--forecast", d / "cal-f.f32", "--truth", d / "cal-t.f32",
                          "--recent", "4", "--levels", "0.95,0.6", "--out", d / "cal.json")
        self.assertSucceeds(result)
        self.assertIn("note: level 0.95 needs at least 19 calibration windows; with 4 its bounds are infinite",
                      result.stderr)
        cal = json.loads((d / "cal.json").read_text())  # plain JSON: no Infinity
        self.assertEqual([(x["level"], x["rank"], x["bounded"]) for x in cal["levels"]],
                         [(0.6, 3, True), (0.95, 5, False)])
        self.assertIsNone(cal["levels"][1]["half_width"])
        np.testing.assert_array_equal(cal["levels"][0]["half_width"], np.sort(errors[-4:], axis=0)[2])
        applied = run_tool("intervals", "apply", "--forecast", d / "cal-f.f32", "--calibration", d / "cal.json",
                           "--level", "0.95", "--lower", d / "lo.f32", "--upper", d / "hi.f32")
        self.assertSucceeds(applied)
        self.assertIn("bounds are infinite", applied.stderr)
        self.assertTrue(np.isposinf(np.fromfile(d / "hi.f32", "<f4")).all())
        self.assertTrue(np.isneginf(np.fromfile(d / "lo.f32", "<f4")).all())
        covered = run_tool("intervals", "coverage", "--truth", d / "cal-t.f32", "--lower", d / "lo.f32",
                           "--upper", d / "hi.f32", "--json")
        self.assertSucceeds(covered)
        self.assertEqual(json.loads(covered.stdout)["intervals"][0]["coverage"], 1.0)

    def test_rolling_recalibration_uses_only_complete_windows(self) -> None:
        # Errors that name their window: before window j errs by j + 1, window i by 100 + i. Level 0.75
        # of 3 windows is the largest of the latest 3 complete at the origin: window j is complete at
        # window i's origin when j + 96 <= i, so windows 0..95 see only the before windows.
        d = self.dir
        before_f = np.zeros((5, 96, 7), "<f4")
        before_t = before_f + np.arange(1, 6, dtype="<f4")[:, None, None]
        forecast = np.full((100, 96, 7), 7.0, "<f4")
        truth = forecast + (100 + np.arange(100, dtype="<f4"))[:, None, None]
        truth[-1] = forecast[-1] - 102  # inside window 99's bounds at both levels (windows 1..3 err by 101..103)
        lower, upper = intervals.rolling_bounds(np.abs(before_t - before_f).astype(np.float64), forecast, truth, 3,
                                                0.75)
        want = np.array([5.0] * 96 + [100.0, 101.0, 102.0, 103.0])
        np.testing.assert_array_equal(upper[:, 0, 0], 7 + want)
        np.testing.assert_array_equal(lower[:, 50, 6], 7 - want)
        for name, data in [("bf", before_f), ("bt", before_t), ("f", forecast), ("t", truth)]:
            data.tofile(d / f"{name}.f32")
        result = run_tool("intervals", "coverage", "--truth", d / "t.f32", "--forecast", d / "f.f32", "--rolling", 3,
                          "--before-forecast", d / "bf.f32", "--before-truth", d / "bt.f32", "--levels", "0.75,0.5",
                          "--json")
        self.assertSucceeds(result)
        records = json.loads(result.stdout)["intervals"]
        self.assertEqual([(r["level"], r["coverage"]) for r in records], [(0.75, 0.01), (0.5, 0.01)])
        self.assertAlmostEqual(records[0]["mean_width"], 2 * want.mean(), places=9)
        before = self.snapshot()
        too_many = run_tool("intervals", "coverage", "--truth", d / "t.f32", "--forecast", d / "f.f32", "--rolling", 6,
                            "--before-forecast", d / "bf.f32", "--before-truth", d / "bt.f32")
        self.assertFailsCleanly(too_many, "--rolling 6: ", before)

    def test_bad_input_writes_nothing(self) -> None:
        d = self.dir
        self.files("cal", 20, 4, np.ones((96, 7)))
        self.files("three", 3, 5, np.ones((96, 7)))
        csv = write_csv(d / "s.csv", 10, alternating)
        other = write_csv(d / "other.csv", 10, lambda r, v: alternating(r, v, shift=1.0))
        renamed = write_csv(d / "renamed.csv", 10, alternating, names=[*NAMES[:6], "oil"])
        longer = write_csv(d / "longer.csv", 30, alternating)  # the same train rows, more rows after
        self.assertSucceeds(run_tool("intervals", "calibrate", "--forecast", d / "cal-f.f32", "--truth",
                                     d / "cal-t.f32", "--csv", csv, "--scale-from-train-rows", "0:4",
                                     "--out", d / "cal.json"))
        cal = json.loads((d / "cal.json").read_text())
        (d / "h48.json").write_text(json.dumps({**cal, "horizon": 48}))
        (d / "broken.json").write_text(json.dumps({**cal, "levels": [{"level": 0.8, "bounded": True,
                                                                      "half_width": [[1.0] * 7] * 95}]}))
        (d / "text.json").write_text("level 0.8\n")
        (d / "nan.f32").write_bytes(np.full((3, 96, 7), np.nan, "<f4").tobytes())
        apply = ["apply", "--forecast", d / "three-f.f32", "--lower", d / "lo.f32", "--upper", d / "hi.f32"]
        calibrate = ["calibrate", "--truth", d / "cal-t.f32", "--out", d / "new.json"]
        # (case, arguments, fragment)
        for name, args, fragment in [
            ("mismatched files", [*calibrate, "--forecast", d / "three-f.f32"], "holds 3 windows but"),
            ("a level above 1", [*calibrate, "--forecast", d / "cal-f.f32", "--levels", "0.8,1.2"],
             "strictly between 0 and 1, not 1.2"),
            ("a level of 0", [*apply, "--calibration", d / "cal.json", "--level", "0", "--csv", csv],
             "strictly between 0 and 1, not 0"),
            ("a level of 1", [*calibrate, "--forecast", d / "cal-f.f32", "--levels", "1"], "strictly between"),
            ("not a number", [*calibrate, "--forecast", d / "cal-f.f32", "--levels", "high"], "'high' is not a number"),
            ("a level twice", [*calibrate, "--forecast", d / "cal-f.f32", "--levels", "0.8,0.80"], "a level twice"),
            ("more recent windows than there are", [*calibrate, "--forecast", d / "cal-f.f32", "--recent", "21"],
             "holds only 20 windows"),
            ("a level not calibrated", [*apply, "--calibration", d / "cal.json", "--level", "0.9", "--csv", csv],
             "--level 0.9: "),
            ("another series", [*apply, "--calibration", d / "cal.json", "--level", "0.8", "--csv", other],
             "was calibrated on another series: s.csv"),
            ("other variables", [*apply, "--calibration", d / "cal.json", "--level", "0.8", "--csv", renamed],
             "was calibrated on another series"),
            ("no series to check", [*apply, "--calibration", d / "cal.json", "--level", "0.8"],
             "was calibrated on s.csv: give the forecasts' series with --csv"),
            ("another horizon", [*apply, "--calibration", d / "h48.json", "--level", "0.8", "--csv", csv],
             "is for a horizon of 48 steps"),
            ("damaged levels", [*apply, "--calibration", d / "broken.json", "--level", "0.8", "--csv", csv],
             "levels are damaged"),
            ("not JSON", [*apply, "--calibration", d / "text.json", "--level", "0.8"], "not a calibration file"),
            ("forecasts not finite", ["apply", "--forecast", d / "nan.f32", "--lower", d / "lo.f32", "--upper",
                                      d / "hi.f32", "--calibration", d / "cal.json", "--level", "0.8", "--csv", csv],
             "values are not finite"),
            ("coverage of other counts", ["coverage", "--truth", d / "cal-t.f32", "--forecast", d / "three-f.f32",
                                          "--calibration", d / "cal.json", "--csv", csv,
                                          "--scale-from-train-rows", "0:4"],
             "holds 20 windows but"),
            ("coverage of another series", ["coverage", "--truth", d / "three-t.f32", "--forecast",
                                            d / "three-f.f32", "--calibration", d / "cal.json", "--csv", other,
                                            "--scale-from-train-rows", "0:4"], "another series"),
            ("crossed bounds", ["coverage", "--truth", d / "three-t.f32", "--lower", d / "three-t.f32",
                                "--upper", d / "three-f.f32"], "lies above"),
            ("output is an input", [*calibrate, "--forecast", d / "cal-f.f32", "--out", d / "cal-t.f32"],
             "is also the input"),
        ]:
            with self.subTest(name):
                before = self.snapshot()
                result = run_tool("intervals", *args)
                self.assertFailsCleanly(result, fragment, before)
        with self.subTest("a longer file of the same series is the same series"):
            self.assertSucceeds(run_tool("intervals", *apply, "--calibration", d / "cal.json", "--level", "0.8",
                                         "--csv", longer))


if __name__ == "__main__":
    unittest.main()
