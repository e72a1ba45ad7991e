"""plot: the PNG it writes, the data it draws (values, dates, per-step MSE) and the input it refuses."""

from __future__ import annotations

import json
import os
import unittest
from datetime import datetime, timedelta
from pathlib import Path

import numpy as np

from morv_patchtst.tests.fixtures import NAMES, ToolTest, coded, run_tool, write_csv, write_forecast_record

try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.image as mimage
    import matplotlib.pyplot as plt
    from matplotlib.text import Text
except ImportError:  # pragma: no cover - depends on the machine
    matplotlib = None

from morv_patchtst.commands import evaluate, plot
from morv_patchtst.conformal import calibration_file
from morv_patchtst.core import synthetic
from morv_patchtst.series import ett, files
from morv_patchtst.series.choice import WindowRequest

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def batch(n: int, steps: int, seed: int) -> np.ndarray:
    return synthetic.windows(n, seed, steps).astype("<f4")


@unittest.skipIf(matplotlib is None, "no matplotlib (Debian python3-matplotlib)")
class MseByStepTest(unittest.TestCase):
    def test_matches_a_direct_computation(self) -> None:
        rng = np.random.default_rng(5)
        # (windows, with a scale)
        for n, scaled in [(1, False), (3, False), (4, True), (17, True)]:
            with self.subTest(windows=n, scaled=scaled):
                f, t = batch(n, 96, n), batch(n, 96, n + 100)
                std = rng.uniform(0.5, 3.0, size=7) if scaled else None
                overall, per_variable = plot.mse_by_step(f, t, std)
                self.assertEqual(overall.shape, (96,))
                self.assertEqual(per_variable.shape, (96, 7))
                for step in (0, 41, 95):
                    for v in range(7):
                        d = [(float(f[w, step, v]) - float(t[w, step, v])) / (std[v] if scaled else 1.0)
                             for w in range(n)]
                        self.assertAlmostEqual(per_variable[step, v], sum(x * x for x in d) / n, places=10)
                    self.assertAlmostEqual(overall[step], per_variable[step].mean(), places=12)
                # Averaged over the steps it is evaluate's overall MSE.
                if scaled:
                    s = evaluate.standardised_scores(f, t, std, NAMES)
                    self.assertAlmostEqual(overall.mean(), s.mse, places=10)

    def test_error_grows_with_the_step_where_the_forecast_drifts(self) -> None:
        truth = np.zeros((2, 96, 7), dtype="<f4")
        forecast = truth + np.arange(96, dtype="<f4")[None, :, None] * np.arange(1, 8, dtype="<f4")
        overall, per_variable = plot.mse_by_step(forecast, truth)
        steps = np.arange(96.0)
        np.testing.assert_allclose(per_variable[:, 6], (7 * steps) ** 2)
        np.testing.assert_allclose(overall, steps ** 2 * np.mean(np.arange(1, 8) ** 2))


@unittest.skipIf(matplotlib is None, "no matplotlib (Debian python3-matplotlib)")
class PlotToolTest(ToolTest):
    def setUp(self) -> None:
        super().setUp()
        self.w, self.f, self.t = self.dir / "w.f32", self.dir / "f.f32", self.dir / "t.f32"
        self.windows, self.forecast, self.truth = batch(3, 336, 1), batch(3, 96, 2), batch(3, 96, 3)
        self.windows.tofile(self.w)
        self.forecast.tofile(self.f)
        self.truth.tofile(self.t)

    def assertPng(self, path: Path, inches: tuple[float, float]) -> None:
        data = path.read_bytes()
        self.assertEqual(data[:8], PNG_SIGNATURE)
        self.assertGreater(len(data), 10_000)  # something is drawn, not a blank page
        pixels = mimage.imread(path)
        self.assertEqual(pixels.shape[:2], (round(inches[1] * plot.DPI), round(inches[0] * plot.DPI)))
        self.assertGreater(len(np.unique(pixels.reshape(-1, pixels.shape[2]), axis=0)), 10)

    def test_window_pictures(self) -> None:
        # (arguments, panels)
        for extra, panels in [
            (["--vars", "0,6"], 2),
            (["--vars", "3", "--truth", self.t], 1),
            ([], 7),
        ]:
            with self.subTest(extra=extra):
                out = self.dir / "p.png"
                result = run_tool("plot", "--windows", self.w, "--forecast", self.f, "--index", 2, *extra, "--out", out)
                self.assertSucceeds(result)
                self.assertPng(out, plot.figure_size(panels))
                os.unlink(out)

    def test_errors_picture(self) -> None:
        for extra in [[], ["--vars", "0,1,6"], ["--windows", self.w], ["--windows", self.w, "--against-last-value"]]:
            with self.subTest(extra=extra):
                out = self.dir / "e.png"
                self.assertSucceeds(run_tool("plot", "--forecast", self.f, "--truth", self.t, "--errors", *extra,
                                             "--out", out))
                self.assertPng(out, (plot.WIDTH, plot.ERRORS_HEIGHT))
                os.unlink(out)

    def test_errors_with_csv_are_standardised_by_the_train_rows(self) -> None:
        # Train rows 0:4 alternate around 100, so variable v has population std v + 1.
        csv = write_csv(self.dir / "s.csv", 10, lambda r, v: 100.0 + (v + 1) * (1 if r % 2 else -1) if r < 4 else 9e3)
        out = self.dir / "e.png"
        self.assertSucceeds(run_tool("plot", "--forecast", self.f, "--truth", self.t, "--errors", "--csv", csv,
                                     "--scale-from-train-rows", "0:4", "--out", out))
        self.assertPng(out, (plot.WIDTH, plot.ERRORS_HEIGHT))
        e = plot.errors_data(str(self.f), str(self.t), None, str(csv), WindowRequest(), scale_rows=(0, 4),
                             against_last_value=False)
        want_overall, want_per = plot.mse_by_step(self.forecast, self.truth, np.arange(1.0, 8.0))
        np.testing.assert_allclose(e.overall, want_overall, rtol=1e-12)
        np.testing.assert_allclose(e.per_variable, want_per, rtol=1e-12)
        self.assertEqual((e.names, e.windows), (NAMES, 3))
        self.assertIn("standardised by train rows 0:4", e.scale)
        self.assertIsNone(e.last_value)

    def test_last_value_baseline(self) -> None:
        # A truth that stays at each window's last input has no error; one that moves by k at step k
        # has MSE k^2 per variable (scaled by the std with a CSV).
        last = self.windows[:, -1:, :]
        steps = np.arange(1, 97, dtype="<f4")[None, :, None]
        csv = write_csv(self.dir / "s.csv", 10, lambda r, v: 100.0 + (v + 1) * (1 if r % 2 else -1) if r < 4 else 9e3)
        # (truth, with the CSV's scale, expected MSE by step)
        for truth, scaled, want in [
            (np.repeat(last, 96, axis=1), False, np.zeros(96)),
            (last + steps, False, np.arange(1.0, 97.0) ** 2),
            (last + steps, True, np.arange(1.0, 97.0) ** 2 * np.mean(1 / np.arange(1.0, 8.0) ** 2)),
        ]:
            with self.subTest(scaled=scaled, want=want[:2]):
                truth.astype("<f4").tofile(self.t)
                e = plot.errors_data(str(self.f), str(self.t), str(self.w), str(csv) if scaled else None,
                                     WindowRequest(), scale_rows=(0, 4), against_last_value=True)
                np.testing.assert_allclose(e.last_value, want, rtol=1e-5, atol=1e-9)

    def test_interval_band(self) -> None:
        # A calibration whose half-width names its step and variable: the band is the forecast plus and minus it.
        d = self.dir
        half = (np.arange(96)[:, None] + 1) * 0.01 + np.arange(7)[None, :]
        cal = {"kind": calibration_file.KIND, "horizon": 96, "variables": 7, "windows": 50, "series": None,
               "levels": [{"level": 0.8, "rank": 41, "bounded": True, "half_width": half.tolist()},
                          {"level": 0.99, "rank": 51, "bounded": False, "half_width": None}]}
        (d / "cal.json").write_text(json.dumps(cal))
        fig, _ = plot.plot_window(str(self.w), str(self.f), str(self.t), 1, [0, 6], None, WindowRequest(),
                                  str(d / "cal.json"), 0.8)
        for panel, v in zip(fig.axes, [0, 6]):
            with self.subTest(variable=v):
                (band,) = panel.collections
                self.assertEqual(band.get_label(), "0.8 interval")
                # The outline runs along both bounds.
                outline = np.round(band.get_paths()[0].vertices[:, 1], 4)
                for want in (self.forecast[1, :, v] - half[:, v], self.forecast[1, :, v] + half[:, v]):
                    self.assertTrue(np.isin(np.round(want, 4), outline).all())
        plt.close(fig)
        out = d / "b.png"
        self.assertSucceeds(run_tool("plot", "--windows", self.w, "--forecast", self.f, "--index", 0, "--vars", "6",
                                     "--calibration", d / "cal.json", "--level", "0.8", "--out", out))
        self.assertPng(out, plot.figure_size(1))
        # The same level as a percentage, the same picture.
        self.assertSucceeds(run_tool("plot", "--windows", self.w, "--forecast", self.f, "--index", 0, "--vars", "6",
                                     "--calibration", d / "cal.json", "--level", "80", "--out", d / "b80.png"))
        self.assertEqual((d / "b80.png").read_bytes(), out.read_bytes())
        os.unlink(out)
        os.unlink(d / "b80.png")
        # (case, arguments, status, fragment)
        for name, args, status, fragment in [
            ("a level not calibrated", ["--calibration", d / "cal.json", "--level", "0.9"], 1, "holds the levels 0.8"),
            ("a level with no finite bound", ["--calibration", d / "cal.json", "--level", "0.99"], 1,
             "needs at least 99 calibration windows"),
            ("a level of 100", ["--calibration", d / "cal.json", "--level", "100"], 2,
             "a percentage strictly between 1 and 100 (80), not '100'"),
            ("two levels", ["--calibration", d / "cal.json", "--level", "0.8,0.99"], 2, "one level is needed"),
            ("a level without a calibration", ["--level", "0.8"], 2, "go together"),
        ]:
            with self.subTest(name):
                before = self.snapshot()
                result = run_tool("plot", "--windows", self.w, "--forecast", self.f, "--index", 0, *args,
                                  "--out", out)
                if status == 1:
                    self.assertFailsCleanly(result, fragment, before)
                else:
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(fragment, result.stderr)

    def test_dates_line_up_with_the_csv(self) -> None:
        # Windows cut as make_windows cuts them; (choice, windows, index, first input row, first date of the CSV)
        values = np.array([[coded(r, v) for v in range(7)] for r in range(600)], dtype="<f4")
        for choice, n, index, start, first in [(["--rows", "400:500"], 5, 3, 67, datetime(2016, 7, 1)),
                                               (["--last", "2"], 2, 1, 264, datetime(2016, 7, 1)),
                                               (["--last", "2"], 2, 1, 264, datetime(900, 1, 1))]:
            with self.subTest(choice=choice, first=first):
                write_csv(self.dir / "s.csv", 600, start=first)  # hourly
                starts = start - index + np.arange(n)
                ett.gather(values, starts, 336).astype("<f4").tofile(self.w)
                forecast = batch(n, 96, 7)
                forecast.tofile(self.f)
                series = files.read_series(str(self.dir / "s.csv"))
                request = WindowRequest(rows=(400, 500)) if choice[0] == "--rows" else WindowRequest(last=2)
                fig, _ = plot.plot_window(str(self.w), str(self.f), None, index, [0, 6], str(self.dir / "s.csv"),
                                          request)
                lines = fig.axes[1].get_lines()
                self.assertEqual(fig.axes[1].get_ylabel(), "OT")
                history, predicted = lines[0], lines[1]
                hours = [first + (start + k) * series.step for k in range(432)]
                self.assertEqual([mdates.num2date(x).replace(tzinfo=None) for x in history.get_xdata(orig=False)],
                                 hours[:336])
                self.assertEqual([mdates.num2date(x).replace(tzinfo=None) for x in predicted.get_xdata(orig=False)],
                                 hours[336:])
                np.testing.assert_array_equal(history.get_ydata(), values[start:start + 336, 6])
                np.testing.assert_array_equal(predicted.get_ydata(), forecast[index, :, 6])
                plt.close(fig)
                out = self.dir / "d.png"
                self.assertSucceeds(run_tool("plot", "--windows", self.w, "--forecast", self.f, "--index", index,
                                             "--csv", self.dir / "s.csv", *choice, "--vars", "0,6", "--out", out))
                self.assertPng(out, plot.figure_size(2))
                os.unlink(out)

    def test_forecasts_of_fewer_steps_draw_their_steps(self) -> None:
        # Forecasts of H steps (H from the record beside them, else --horizon): H forecast and truth points,
        # the first H of the truth file's 96; the band of a calibration of that horizon; H steps of errors.
        d = self.dir
        for h in (24, 1):
            with self.subTest(horizon=h):
                short = self.forecast[:, :h].copy()
                short.tofile(self.f)
                write_forecast_record(self.f, 7, h)
                half = np.full((h, 7), 0.5)
                cal = {"kind": calibration_file.KIND, "horizon": h, "variables": 7, "windows": 50, "series": None,
                       "levels": [{"level": 0.8, "rank": 41, "bounded": True, "half_width": half.tolist()}]}
                (d / "cal.json").write_text(json.dumps(cal))
                fig, _ = plot.plot_window(str(self.w), str(self.f), str(self.t), 2, [6], None, WindowRequest(),
                                          str(d / "cal.json"), 0.8)
                history, truth, predicted = fig.axes[0].get_lines()[:3]  # then the line at the origin
                self.assertEqual(list(history.get_xdata()), list(range(-335, 1)))
                for line, want in [(truth, self.truth[2, :h, 6]), (predicted, short[2, :, 6])]:
                    self.assertEqual(list(line.get_xdata()), list(range(1, h + 1)))
                    np.testing.assert_array_equal(line.get_ydata(), want)
                    # A single step is drawn as a dot: a line through one point shows nothing.
                    self.assertEqual(line.get_marker(), "o" if h == 1 else "None")
                (band,) = fig.axes[0].collections
                outline = band.get_paths()[0].vertices[:, 1]
                upper = (short[2, :, 6] + 0.5).astype(np.float64)
                self.assertLess(np.abs(upper[:, None] - outline[None, :]).min(axis=1).max(), 1e-5)
                plt.close(fig)
                e = plot.errors_data(str(self.f), str(self.t), str(self.w), None, WindowRequest(),
                                     against_last_value=True)
                want_overall, want_per = plot.mse_by_step(short, self.truth[:, :h])
                np.testing.assert_array_equal(e.overall, want_overall)
                np.testing.assert_array_equal(e.per_variable, want_per)
                self.assertEqual(e.last_value.shape, (h,))
                for args in (["--windows", self.w, "--index", 0, "--calibration", d / "cal.json", "--level", "80"],
                             ["--truth", self.t, "--errors"]):
                    out = d / "h.png"
                    self.assertSucceeds(run_tool("plot", "--forecast", self.f, *args, "--out", out))
                    os.unlink(out)
        # The record gone, the 1-step file is read as --horizon says, or as 96 steps by default.
        Path(f"{self.f}.forecast.json").unlink()
        before = self.snapshot()
        self.assertFailsCleanly(run_tool("plot", "--windows", self.w, "--forecast", self.f, "--index", 0,
                                         "--calibration", d / "cal.json", "--level", "0.8", "--out", d / "h.png"),
                                f"cal.json is for a horizon of 1 steps; the forecasts of {self.f} have 96", before)
        self.assertSucceeds(run_tool("plot", "--windows", self.w, "--forecast", self.f, "--horizon", 1, "--index", 0,
                                     "--out", d / "h.png"))

    def test_a_series_indexed_by_integers_draws_them(self) -> None:
        # The axis of a CSV of integers (stepping by 3 here) shows them, and the forecast continues them.
        csv = self.dir / "i.csv"
        csv.write_text("t," + ",".join(NAMES) + "\n" + "".join(
            f"{100 + 3 * r}," + ",".join(str(coded(r, v)) for v in range(7)) + "\n" for r in range(400)))
        values = np.array([[coded(r, v) for v in range(7)] for r in range(400)], dtype="<f4")
        ett.gather(values, np.array([63, 64]), 336).tofile(self.w)
        self.forecast[:2, :10].tofile(self.f)
        fig, _ = plot.plot_window(str(self.w), str(self.f), None, 1, [6], str(csv), WindowRequest(last=2),
                                  horizon=10)
        history, predicted = fig.axes[0].get_lines()[:2]
        self.assertEqual(list(history.get_xdata()), [100 + 3 * r for r in range(64, 400)])
        self.assertEqual(list(predicted.get_xdata()), [100 + 3 * r for r in range(400, 410)])
        self.assertEqual(fig.axes[0].get_xlabel(), "index")
        plt.close(fig)

    def assertDrawnAsWritten(self, fig, texts: list[str]) -> None:
        """Each text is in the figure, as wide and high as the same characters drawn without markup."""
        renderer = fig.canvas.get_renderer()
        drawn = {t.get_text(): t for t in fig.findobj(Text)}
        for text in texts:
            with self.subTest(text=text):
                t = drawn[text]
                as_written = fig.text(0, 0, text, parse_math=False, fontproperties=t.get_fontproperties(),
                                      rotation=t.get_rotation())
                np.testing.assert_allclose(t.get_window_extent(renderer).size,
                                           as_written.get_window_extent(renderer).size)

    def test_markup_in_names_is_drawn_as_written(self) -> None:
        # Text between two $ is TeX to matplotlib: some of these failed the tool, the others were misdrawn.
        names = ["$x^$", "a_b$", "\\alpha", "$\\frac{1}$", "$x$", "50%", "OT"]
        csv = write_csv(self.dir / "a_b$.csv", 600, names=names)
        values = np.array([[coded(r, v) for v in range(7)] for r in range(600)], dtype="<f4")
        w = self.dir / "w$x$.f32"
        ett.gather(values, np.arange(64, 69), 336).astype("<f4").tofile(w)
        f, t = self.dir / "f5.f32", self.dir / "t5.f32"
        batch(5, 96, 4).tofile(f)
        batch(5, 96, 5).tofile(t)
        # (picture, arguments, size in inches)
        for name, args, inches in [
            ("window", ["--windows", w, "--forecast", f, "--truth", t, "--index", 1, "--csv", csv, "--rows",
                        "400:500"], plot.figure_size(7)),
            ("errors", ["--forecast", f, "--truth", t, "--errors", "--vars", "0,1,2,3,4,5,6", "--csv", csv,
                        "--scale-from-train-rows", "0:100"], (plot.WIDTH, plot.ERRORS_HEIGHT)),
        ]:
            with self.subTest(name):
                out = self.dir / "m.png"
                self.assertSucceeds(run_tool("plot", *args, "--out", out))
                self.assertPng(out, inches)
                os.unlink(out)

        fig, _ = plot.plot_window(str(w), str(f), str(t), 1, None, str(csv), WindowRequest(rows=(400, 500)))
        self.assertDrawnAsWritten(fig, [*names, "window 1 of w$x$.f32: input rows 65:401 of a_b$.csv"])
        plt.close(fig)
        overall, per_variable = plot.mse_by_step(batch(5, 96, 4), batch(5, 96, 5))
        fig = plot.errors_figure(overall, per_variable, list(range(7)), names, "scale of the files", 5)
        self.assertDrawnAsWritten(fig, names)
        plt.close(fig)

    def test_dates_at_the_ends_of_the_calendar(self) -> None:
        # The date axis runs a margin past the window's dates; matplotlib draws years 1 to 9999 only.
        hour = timedelta(hours=1)
        values = np.array([[coded(r, v) for v in range(7)] for r in range(600)], dtype="<f4")
        out = self.dir / "d.png"
        # (case, first date of 600 rows, choice, arguments of the choice, fragment of the message or None if drawn)
        for name, start, choice, args, fragment in [
            ("from the third day of year 1", datetime(1, 1, 3), {"rows": (336, 432)}, ["--rows", "336:432"], None),
            ("up to a day before the calendar's end", datetime(9999, 12, 30, 23) - 599 * hour, {"rows": (504, 600)},
             ["--rows", "504:600"], None),
            ("from the calendar's first hour", datetime(1, 1, 1), {"rows": (336, 432)}, ["--rows", "336:432"],
             "the dates 0001-01-01 00:00:00 to 0001-01-18 23:00:00 are too near the start of the calendar"),
            ("to the calendar's last hour", datetime(9999, 12, 31, 23) - 599 * hour, {"rows": (504, 600)},
             ["--rows", "504:600"], "to 9999-12-31 23:00:00 are too near the end of the calendar"),
            ("a future past year 9999", datetime(9999, 12, 31, 23) - 599 * hour, {"last": 1}, ["--last", "1"],
             "past the last date 9999-12-31 23:00:00, beyond year 9999"),
        ]:
            with self.subTest(name):
                csv = write_csv(self.dir / "s.csv", 600, start=start)
                ett.gather(values, ett.choose_windows(600, **choice).starts, 336).tofile(self.w)
                self.forecast[:1].tofile(self.f)
                before = self.snapshot()
                result = run_tool("plot", "--windows", self.w, "--forecast", self.f, "--index", 0, "--csv", csv,
                                  *args, "--vars", "0,6", "--out", out)
                if fragment is None:
                    self.assertSucceeds(result)
                    self.assertPng(out, plot.figure_size(2))
                    os.unlink(out)
                else:
                    self.assertFailsCleanly(result, fragment, before)

    def test_bad_input_writes_nothing(self) -> None:
        d = self.dir
        (d / "short.f32").write_bytes(b"\0" * (96 * 7 * 4 + 4))
        batch(2, 96, 9).tofile(d / "two.f32")
        bad = self.forecast.copy()
        bad[1, 5, 2] = np.nan
        bad.tofile(d / "nan.f32")
        write_csv(d / "s.csv", 600)
        out = d / "p.png"
        window = ["--windows", self.w, "--forecast", self.f]
        # (case, arguments, status, fragment of the message)
        for name, args, status, fragment in [
            ("missing windows", ["--windows", d / "none.f32", "--forecast", self.f, "--index", 0], 1,
             "none.f32: No such file"),
            ("forecast not whole", ["--windows", self.w, "--forecast", d / "short.f32", "--index", 0], 1,
             "is not a positive multiple of 2688"),
            ("windows not whole", ["--windows", d / "short.f32", "--forecast", self.f, "--index", 0], 1,
             "is not a positive multiple of 9408"),
            ("counts differ", ["--windows", self.w, "--forecast", d / "two.f32", "--index", 0], 1,
             "holds 3 windows but"),
            ("truth count differs", [*window, "--truth", d / "two.f32", "--index", 0], 1, "holds 3 windows but"),
            ("errors counts differ", ["--forecast", self.f, "--truth", d / "two.f32", "--errors"], 1,
             "holds 3 windows but"),
            ("index out of range", [*window, "--index", 3], 1, "--index 3: "),
            ("not finite", ["--windows", self.w, "--forecast", d / "nan.f32", "--index", 1], 1,
             "window 1 has values that are not finite, the first at step 5, variable 2"),
            ("windows not from these rows", [*window, "--index", 0, "--csv", d / "s.csv", "--last", 3], 1,
             "window 0 of"),
            ("choice gives other count", [*window, "--index", 0, "--csv", d / "s.csv", "--rows", "400:500"], 1,
             "gives 5 windows"),
            ("output is an input", [*window, "--index", 0, "--out", self.f], 1, "is also the input"),
            ("output folder missing", [*window, "--index", 0, "--out", d / "no" / "p.png"], 1, "cannot write"),
            ("variable too big", [*window, "--index", 0, "--vars", "0,7"], 2, "numbered 0 to 6"),
            ("variable twice", [*window, "--index", 0, "--vars", "6,6"], 2, "names a variable twice"),
            ("variables not numbers", [*window, "--index", 0, "--vars", "OT"], 2, "not a list"),
            ("errors without truth", ["--forecast", self.f, "--errors"], 2, "--errors needs --truth"),
            ("last value without windows", ["--forecast", self.f, "--truth", self.t, "--errors",
                                            "--against-last-value"], 2, "--against-last-value needs"),
            ("last value without errors", [*window, "--index", 0, "--against-last-value"], 2,
             "--against-last-value needs"),
            ("errors and index", [*window, "--truth", self.t, "--errors", "--index", 0], 2, "not allowed with"),
            ("negative index", [*window, "--index", "-1"], 2, "start at 0"),
            ("index without windows", ["--forecast", self.f, "--index", 0], 2, "--index needs --windows"),
            ("rows without csv", [*window, "--index", 0, "--rows", "400:500"], 2, "need --csv"),
            ("csv without a choice", [*window, "--index", 0, "--csv", d / "s.csv"], 2, "that made the windows"),
        ]:
            with self.subTest(name):
                before = self.snapshot()
                if "--out" not in args:
                    args = [*args, "--out", out]
                result = run_tool("plot", *args)
                if status == 1:
                    self.assertFailsCleanly(result, fragment, before)
                else:
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn("usage:", result.stderr)
                    self.assertIn(fragment, result.stderr)
                    self.assertEqual(self.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
