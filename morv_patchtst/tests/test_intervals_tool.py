"""intervals, the tool: bounds and their coverage, recent and rolling calibration, and the input
refused, hand-edited calibration files among it."""

from __future__ import annotations

import copy
import json
import unittest

import numpy as np

from morv_patchtst import conformal
from morv_patchtst.tests.fixtures import NAMES, ToolTest, run_tool, write_csv, write_forecast_record


def alternating(row: int, var: int, shift: float = 0.0) -> float:
    """Rows 0:4 alternate around 100 + shift, so variable v has population std v + 1 there."""
    return 100.0 + shift + (var + 1) * (1 if row % 2 else -1) if row < 4 else 5000.0 + row


DROP = object()  # an edit that removes the key


class Raw(str):
    """JSON text put in as it is, for what json.dumps does not write."""


def hand_edited(cal: dict, edits: list[tuple[tuple, object]]) -> str:
    """The calibration file's text with each (key path, value) edit made; the empty path is the whole file."""
    data, raws = copy.deepcopy(cal), []
    for path, value in edits:
        if isinstance(value, Raw):
            raws.append(value)
            value = f"@raw {len(raws) - 1}@"
        if not path:
            data = value
            continue
        target = data
        for key in path[:-1]:
            target = target[key]
        if value is DROP:
            del target[path[-1]]
        else:
            target[path[-1]] = value
    text = json.dumps(data)
    for n, raw in enumerate(raws):
        text = text.replace(json.dumps(f"@raw {n}@"), raw)
    return text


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
        # of 3 windows is the largest of the latest 3 complete at the origin: window j's forecast of H
        # steps is complete at window i's origin when j + H <= i, so windows 0..H-1 see only the before
        # windows. The truth files hold 96 steps whatever H; steps past H are never read.
        d = self.dir
        for h in (96, 4):
            with self.subTest(horizon=h):
                before_f = np.zeros((5, h, 7), "<f4")
                before_t = np.zeros((5, 96, 7), "<f4") + np.arange(1, 6, dtype="<f4")[:, None, None]
                forecast = np.full((100, h, 7), 7.0, "<f4")
                truth = np.full((100, 96, 7), 7.0, "<f4") + (100 + np.arange(100, dtype="<f4"))[:, None, None]
                truth[:, h:] = before_t[:, h:] = np.nan
                truth[-1, :h] = forecast[-1] - 102  # inside window 99's bounds at both levels
                lower, upper = conformal.rolling_bounds(np.abs(before_t[:, :h] - before_f).astype(np.float64),
                                                        forecast, truth[:, :h], 3, 0.75)
                want = np.array([5.0] * h + [100.0 + i - h for i in range(h, 100)])
                np.testing.assert_array_equal(upper[:, 0, 0], 7 + want)
                np.testing.assert_array_equal(lower[:, h - 1, 6], 7 - want)
                for name, data in [("bf", before_f), ("bt", before_t), ("f", forecast), ("t", truth)]:
                    data.tofile(d / f"{name}.f32")
                result = run_tool("intervals", "coverage", "--truth", d / "t.f32", "--forecast", d / "f.f32",
                                  "--horizon", h, "--rolling", 3, "--before-forecast", d / "bf.f32",
                                  "--before-truth", d / "bt.f32", "--levels", "0.75,0.5", "--json")
                self.assertSucceeds(result)
                records = json.loads(result.stdout)["intervals"]
                self.assertEqual([(r["level"], r["coverage"]) for r in records], [(0.75, 0.01), (0.5, 0.01)])
                self.assertAlmostEqual(records[0]["mean_width"], 2 * want.mean(), places=9)
        before = self.snapshot()
        too_many = run_tool("intervals", "coverage", "--truth", d / "t.f32", "--forecast", d / "f.f32", "--horizon", 4,
                            "--rolling", 6, "--before-forecast", d / "bf.f32", "--before-truth", d / "bt.f32")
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
        np.fromfile(d / "cal-f.f32", "<f4").reshape(20, 96, 7)[:, :48].tofile(d / "cal-f48.f32")
        self.assertSucceeds(run_tool("intervals", "calibrate", "--forecast", d / "cal-f48.f32", "--horizon", "48",
                                     "--truth", d / "cal-t.f32", "--csv", csv, "--scale-from-train-rows", "0:4",
                                     "--out", d / "h48.json"))
        (d / "broken.json").write_text(json.dumps({**cal, "levels": [{"level": 0.8, "bounded": True,
                                                                      "half_width": [[1.0] * 7] * 95}]}))
        (d / "text.json").write_text("level 0.8\n")
        (d / "nan.f32").write_bytes(np.full((3, 96, 7), np.nan, "<f4").tobytes())
        apply = ["apply", "--forecast", d / "three-f.f32", "--lower", d / "lo.f32", "--upper", d / "hi.f32"]
        calibrate = ["calibrate", "--truth", d / "cal-t.f32", "--out", d / "new.json"]
        # (case, arguments, fragment)
        for name, args, fragment in [
            ("mismatched files", [*calibrate, "--forecast", d / "three-f.f32"], "holds 3 windows but"),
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
             f"h48.json is for a horizon of 48 steps; the forecasts of {d / 'three-f.f32'} have 96 (--horizon 48 "
             "reads a file of 48-step forecasts that has no record beside it)"),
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

    def test_a_level_is_a_fraction_or_a_percentage(self) -> None:
        d = self.dir
        self.files("cal", 20, 4, np.ones((96, 7)))
        calibrate = ["calibrate", "--forecast", d / "cal-f.f32", "--truth", d / "cal-t.f32"]
        self.assertSucceeds(run_tool("intervals", *calibrate, "--levels", "0.8,0.95", "--out", d / "fractions.json"))
        self.assertSucceeds(run_tool("intervals", *calibrate, "--levels", "80,95", "--out", d / "percentages.json"))
        self.assertEqual((d / "percentages.json").read_bytes(), (d / "fractions.json").read_bytes())
        apply = ["apply", "--forecast", d / "cal-f.f32", "--calibration", d / "fractions.json"]
        for level in ("0.8", "80"):
            self.assertSucceeds(run_tool("intervals", *apply, "--level", level, "--lower", d / f"lo{level}.f32",
                                         "--upper", d / f"hi{level}.f32"))
        self.assertEqual((d / "lo80.f32").read_bytes(), (d / "lo0.8.f32").read_bytes())
        coverage = ["coverage", "--truth", d / "cal-t.f32", "--forecast", d / "cal-f.f32", "--calibration",
                    d / "fractions.json"]
        report = run_tool("intervals", *coverage, "--levels", "95", "--json")
        self.assertSucceeds(report)
        self.assertEqual([r["level"] for r in json.loads(report.stdout)["intervals"]], [0.95])
        need = "a level is a fraction strictly between 0 and 1 (0.8) or a percentage strictly between 1 and 100 (80)"
        out = ["--out", d / "new.json"]
        bounds = ["--lower", d / "lo.f32", "--upper", d / "hi.f32"]
        # (case, arguments, fragment): faults of the command line, status 2
        for name, args, fragment in [
            ("a level of 100", [*calibrate, "--levels", "0.8,100", *out], f"'0.8,100': {need}, not '100'"),
            ("a level above 100", [*coverage, "--levels", "120"], f"'120': {need}, not '120'"),
            ("a level of 1", [*calibrate, "--levels", "1", *out], f"{need}, not '1'"),
            ("a level of 0", [*apply, "--level", "0", *bounds], f"{need}, not '0'"),
            ("a negative level", [*calibrate, "--levels", "-80", *out], f"{need}, not '-80'"),
            ("not a number", [*calibrate, "--levels", "high", *out], f"{need}, not 'high'"),
            ("a level twice", [*calibrate, "--levels", "0.8,0.80", *out], "'0.8,0.80' names a level twice"),
            ("a level twice, written both ways", [*calibrate, "--levels", "95,0.95", *out], "names a level twice"),
            ("two levels where one is needed", [*apply, "--level", "0.8,0.95", *bounds], "one level is needed"),
        ]:
            with self.subTest(name):
                before = self.snapshot()
                result = run_tool("intervals", *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(fragment, result.stderr)
                self.assertEqual((result.stdout, self.snapshot()), ("", before))

    def test_forecasts_of_fewer_steps_are_calibrated_and_covered_over_their_steps(self) -> None:
        # Forecasts of H = 24 steps are those of 96 cut short: the calibration of their horizon, the bounds and
        # the coverage are the first 24 steps of those of the 96-step forecasts against the same truth.
        d = self.dir
        sigma = np.outer(1 + np.arange(96) / 20, np.arange(1, 8) / 2)
        self.files("cal", 30, 11, sigma)
        self.files("test", 40, 12, sigma)
        csv = write_csv(d / "s.csv", 10, alternating)
        scale = ["--csv", csv, "--scale-from-train-rows", "0:4"]
        for name in ("cal", "test"):
            np.fromfile(d / f"{name}-f.f32", "<f4").reshape(-1, 96, 7)[:, :24].tofile(d / f"{name}-f24.f32")
            write_forecast_record(d / f"{name}-f24.f32", 7, 24)
        for h in ("96", "24"):
            f = "f.f32" if h == "96" else "f24.f32"
            self.assertSucceeds(run_tool("intervals", "calibrate", "--forecast", d / f"cal-{f}", "--truth",
                                         d / "cal-t.f32", *scale, "--out", d / f"cal{h}.json"))
            self.assertSucceeds(run_tool("intervals", "apply", "--forecast", d / f"test-{f}", "--calibration",
                                         d / f"cal{h}.json", "--level", "0.8", *scale, "--lower", d / f"lo{h}.f32",
                                         "--upper", d / f"hi{h}.f32"))
        full, short = (json.loads((d / f"cal{h}.json").read_text()) for h in ("96", "24"))
        self.assertEqual((full["horizon"], short["horizon"]), (96, 24))
        for whole, cut in zip(full["levels"], short["levels"]):
            self.assertEqual(cut["half_width"], whole["half_width"][:24])
        for end in ("lo", "hi"):
            np.testing.assert_array_equal(np.fromfile(d / f"{end}24.f32", "<f4").reshape(40, 24, 7),
                                          np.fromfile(d / f"{end}96.f32", "<f4").reshape(40, 96, 7)[:, :24])

        def coverage(*args: object) -> list[dict]:
            result = run_tool("intervals", "coverage", "--truth", d / "test-t.f32", *args, *scale, "--by-step",
                              "--json")
            self.assertSucceeds(result)
            return json.loads(result.stdout)["intervals"]

        whole = coverage("--forecast", d / "test-f.f32", "--calibration", d / "cal96.json")
        for name, args in [("the calibration", ["--forecast", d / "test-f24.f32", "--calibration", d / "cal24.json"]),
                           ("bound files of --horizon 24", ["--lower", d / "lo24.f32", "--upper", d / "hi24.f32",
                                                             "--horizon", "24"])]:
            with self.subTest(name):
                records = coverage(*args)
                for cut in records:
                    rec = next(r for r in whole if r["level"] == (cut["level"] or 0.8))
                    self.assertEqual(cut["by_step"], rec["by_step"][:24])
                    inside = np.mean([s["coverage"] for s in rec["by_step"][:24]])
                    self.assertAlmostEqual(cut["coverage"], inside, places=12)
        # (case, arguments, status, fragment)
        apply = ["apply", "--level", "0.8", *scale, "--lower", d / "lo.f32", "--upper", d / "hi.f32"]
        for name, args, status, fragment in [
            ("forecasts of 96 steps", [*apply, "--forecast", d / "test-f.f32", "--calibration", d / "cal24.json"], 1,
             f"cal24.json is for a horizon of 24 steps; the forecasts of {d / 'test-f.f32'} have 96 (--horizon 24"),
            ("a record of 24 steps", [*apply, "--forecast", d / "test-f24.f32", "--calibration", d / "cal96.json"], 1,
             f"cal96.json is for a horizon of 96 steps; the forecasts of {d / 'test-f24.f32'} have 24\n"),
            ("coverage of 96 steps", ["coverage", "--truth", d / "test-t.f32", "--forecast", d / "test-f.f32",
                                      "--calibration", d / "cal24.json", *scale], 1, "is for a horizon of 24 steps"),
            ("--horizon against the record", [*apply, "--forecast", d / "test-f24.f32", "--horizon", "96",
                                              "--calibration", d / "cal96.json"], 1,
             "test-f24.f32.forecast.json says morv-forecast wrote 24 steps per forecast (--horizon 24), but it is "
             "read as forecasts of 96 steps"),
            ("bound files of 24 steps read as 96", ["coverage", "--truth", d / "test-t.f32", "--lower",
                                                    d / "lo24.f32", "--upper", d / "hi24.f32"], 1,
             f"test-t.f32 holds 40 windows but {d / 'lo24.f32'} holds 10"),
            ("a step past the horizon", ["coverage", "--truth", d / "test-t.f32", "--forecast", d / "test-f24.f32",
                                         "--calibration", d / "cal24.json", *scale, "--by-step", "--steps", "1,25"], 2,
             "argument --steps 1,25: the forecasts have 24 steps, numbered 1 to 24"),
            ("a horizon of 97", [*apply, "--forecast", d / "test-f.f32", "--calibration", d / "cal96.json",
                                 "--horizon", "97"], 2, "a whole number from 1 to 96 is needed"),
        ]:
            with self.subTest(name):
                before = self.snapshot()
                result = run_tool("intervals", *args)
                if status == 1:
                    self.assertFailsCleanly(result, fragment, before)
                else:
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(fragment, result.stderr)
                    self.assertEqual(self.snapshot(), before)

    def test_hand_edited_calibration_files(self) -> None:
        # A file made by calibrate (20 windows: level 0.8 bounded with rank 17, level 0.99 unbounded with
        # rank 21), edited by hand; every reader of the file refuses each edit with one line naming it.
        d = self.dir
        self.files("cal", 20, 6, np.ones((96, 7)))
        np.zeros((20, 336, 7), "<f4").tofile(d / "w.f32")
        csv = write_csv(d / "s.csv", 10, alternating)
        self.assertSucceeds(run_tool("intervals", "calibrate", "--forecast", d / "cal-f.f32", "--truth",
                                     d / "cal-t.f32", "--levels", "0.99,0.8", "--csv", csv,
                                     "--scale-from-train-rows", "0:4", "--out", d / "cal.json"))
        cal = json.loads((d / "cal.json").read_text())
        self.assertEqual([(x["level"], x["rank"], x["bounded"]) for x in cal["levels"]], [(0.8, 17, True),
                                                                                          (0.99, 21, False)])
        path = d / "edited.json"
        readers = {
            "apply": ["intervals", "apply", "--forecast", d / "cal-f.f32", "--calibration", path, "--level", "0.8",
                      "--csv", csv, "--lower", d / "lo.f32", "--upper", d / "hi.f32"],
            "coverage": ["intervals", "coverage", "--truth", d / "cal-t.f32", "--forecast", d / "cal-f.f32",
                         "--calibration", path, "--csv", csv, "--scale-from-train-rows", "0:4"],
            "plot": ["plot", "--windows", d / "w.f32", "--forecast", d / "cal-f.f32", "--index", "0",
                     "--calibration", path, "--level", "0.8", "--out", d / "band.png"],
        }
        widths = ("levels", 0, "half_width")
        rows = cal["levels"][0]["half_width"]
        damaged = "a calibration file whose levels are damaged: "
        # (case, edits, message after the file's name)
        for name, edits, message in [
            ("a 400-digit half-width", [((*widths, 5, 3), 10 ** 400)],
             f'{damaged}"levels"[0]["half_width"][5][3] must be a finite number of at least 0, '
             "found a number of 401 digits"),
            ("levels nested 100,000 deep", [(("levels",), Raw("[" * 100_000 + "]" * 100_000))],
             "not a calibration file (its JSON is nested too deeply)"),
            ("the series as a name", [(("series",), "ETTh1")],
             '"series" must be null or an object with "csv", "columns", "scale_rows" and "fingerprint", '
             'found "ETTh1"'),
            ("the horizon as text", [(("horizon",), "96")], '"horizon" must be a whole number, found "96"'),
            ("an unbounded level with a width", [(("levels", 1, "half_width"), rows)],
             f'{damaged}"levels"[1]["half_width"] must be null for an unbounded level, found a list of 96 items'),
            ("no levels", [(("levels",), [])], f'{damaged}"levels" lists no level'),
            ("a number past the digits Python converts", [(("windows",), Raw("9" * 5000))],
             '"windows" must be a whole number of at least 1, found a number of 5000 digits'),
            ("not an object", [((), [1, 2])], "not a calibration file made by morv_patchtst.intervals calibrate"),
            ("no kind", [(("kind",), DROP)], "not a calibration file made by morv_patchtst.intervals calibrate"),
            ("the horizon as a fraction", [(("horizon",), 96.0)], '"horizon" must be a whole number, found 96.0'),
            ("a horizon of 97", [(("horizon",), 97)],
             '"horizon" must be a whole number of steps from 1 to 96, found 97'),
            ("the horizon edited alone", [(("horizon",), 48)],
             f'{damaged}"levels"[0]["half_width"] must be a list of 48 steps, found a list of 96 items'),
            ("variables as true", [(("variables",), True)], '"variables" must be a whole number, found true'),
            ("no variables", [(("variables",), DROP)], 'the file has no "variables"'),
            ("no windows", [(("windows",), 0)], '"windows" must be a whole number of at least 1, found 0'),
            ("windows as text", [(("windows",), "20")], '"windows" must be a whole number of at least 1, found "20"'),
            ("the windows edited alone", [(("windows",), 100)],
             f'{damaged}"levels"[0]["rank"] must be 81 for level 0.8 of 100 windows, found 17'),
            ("a rank off by one", [(("levels", 0, "rank"), 16)],
             f'{damaged}"levels"[0]["rank"] must be 17 for level 0.8 of 20 windows, found 16'),
            ("a rank as text", [(("levels", 0, "rank"), "17")],
             f'{damaged}"levels"[0]["rank"] must be a whole number, found "17"'),
            ("a level without its rank", [(("levels", 0, "rank"), DROP)], f'{damaged}"levels"[0] has no "rank"'),
            ("a bounded level called unbounded", [(("levels", 0, "bounded"), False), ((*widths,), None)],
             f'{damaged}"levels"[0]["bounded"] is false, but 20 windows give level 0.8 a finite bound '
             "(4 are needed)"),
            ("an unbounded level called bounded", [(("levels", 1, "bounded"), True),
                                                   (("levels", 1, "half_width"), rows)],
             f'{damaged}"levels"[1]["bounded"] is true, but level 0.99 needs at least 99 calibration windows '
             "and the file has 20"),
            ("bounded as text", [(("levels", 0, "bounded"), "true")],
             f'{damaged}"levels"[0]["bounded"] must be true or false, found "true"'),
            ("levels as an object", [(("levels",), {"0.8": rows})],
             f'{damaged}"levels" must be a list of levels, found an object'),
            ("a level as a bare number", [(("levels", 0), 0.8)],
             f'{damaged}"levels"[0] must be an object, found 0.8'),
            ("a level of 1.5", [(("levels", 0, "level"), 1.5)],
             f'{damaged}"levels"[0]["level"] must be a number strictly between 0 and 1, found 1.5'),
            ("a level as text", [(("levels", 0, "level"), "0.8")],
             f'{damaged}"levels"[0]["level"] must be a number strictly between 0 and 1, found "0.8"'),
            ("a level twice", [(("levels", 1), cal["levels"][0])], f'{damaged}"levels" holds the level 0.8 twice'),
            ("95 steps", [(widths, rows[:95])],
             f'{damaged}"levels"[0]["half_width"] must be a list of 96 steps, found a list of 95 items'),
            ("a bounded level without widths", [(widths, None)],
             f'{damaged}"levels"[0]["half_width"] must be a list of 96 steps, found null'),
            ("a step of six widths", [((*widths, 7), rows[7][:6])],
             f'{damaged}"levels"[0]["half_width"][7] must be a list of 7 numbers, found a list of 6 items'),
            ("a negative width", [((*widths, 0, 6), -0.5)],
             f'{damaged}"levels"[0]["half_width"][0][6] must be a finite number of at least 0, found -0.5'),
            ("a width NaN", [((*widths, 95, 0), Raw("NaN"))],
             f'{damaged}"levels"[0]["half_width"][95][0] must be a finite number of at least 0, found nan'),
            ("a width past float range", [((*widths, 1, 1), Raw("1e400"))],
             f'{damaged}"levels"[0]["half_width"][1][1] must be a finite number of at least 0, found inf'),
            ("a width as text", [((*widths, 2, 2), "1.5")],
             f'{damaged}"levels"[0]["half_width"][2][2] must be a finite number of at least 0, found "1.5"'),
            ("a series without its fingerprint", [(("series", "fingerprint"), DROP)],
             '"series" has no "fingerprint"'),
            ("a fingerprint that is not one", [(("series", "fingerprint"), "xyz")],
             '"series"["fingerprint"] must be 16 hexadecimal digits, found "xyz"'),
            ("six columns", [(("series", "columns"), NAMES[:6])],
             '"series"["columns"] must list 7 names, found a list of 6 items'),
            ("the CSV as a number", [(("series", "csv"), 5)],
             '"series"["csv"] must be the name of a CSV file, found 5'),
            ("scale rows reversed", [(("series", "scale_rows"), [4, 0])],
             '"series"["scale_rows"] must be two row numbers A, B with 0 <= A and A + 2 <= B, found [4, 0]'),
            ("scale rows as text", [(("series", "scale_rows"), ["0", 4])],
             '"series"["scale_rows"] must be two row numbers A, B with 0 <= A and A + 2 <= B, found ["0", 4]'),
        ]:
            path.write_text(hand_edited(cal, edits))
            before = self.snapshot()
            for reader, args in readers.items():
                with self.subTest(name, reader=reader):
                    self.assertFailsCleanly(run_tool(*args), f"error: {path}: {message}\n", before)
        with self.subTest("the file as calibrate wrote it"):
            path.write_text(hand_edited(cal, []))
            for reader in ("apply", "coverage"):
                self.assertSucceeds(run_tool(*readers[reader]))


if __name__ == "__main__":
    unittest.main()
