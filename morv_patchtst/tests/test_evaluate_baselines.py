"""evaluate's additions: scores by horizon step, the baselines, the data's own scale and MASE,
against a direct computation."""

from __future__ import annotations

import contextlib
import io
import json
import unittest

import numpy as np

from morv_patchtst.commands import evaluate
from morv_patchtst import measures
from morv_patchtst.tests.fixtures import NAMES, ToolTest, run_tool, write_csv, write_forecast_record
from morv_patchtst.tests.backtest_frames import STATSMODELS, naive2_by_statsmodels


def alternating(row: int, var: int) -> float:
    """Rows 0:4 alternate around 100, so variable v has population std v + 1 there."""
    return 100.0 + (var + 1) * (1 if row % 2 else -1) if row < 4 else 5000.0 + row


STD = np.arange(1.0, 8.0)


def naive_by_loops(windows: np.ndarray, season: int) -> np.ndarray:
    """The seasonal naive forecast written out: step h (from 1) takes the value one season before,
    which for a season up to the horizon is an earlier forecast step, repeated from the window."""
    n = len(windows)
    out = np.zeros((n, 96, 7), dtype=np.float64)
    for w in range(n):
        series = list(windows[w].astype(np.float64))
        for h in range(96):
            series.append(series[336 + h - season])
        out[w] = np.array(series[336:])
    return out


class BaselineScoresTest(ToolTest):
    def write(self, n: int, seed: int, steps: int = 96) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Windows, forecasts of steps steps and a truth of 96, written to w.f32, f.f32 and t.f32."""
        rng = np.random.default_rng(seed)
        windows = rng.normal(0, 3, (n, 336, 7)).astype("<f4")
        forecast = rng.normal(0, 3, (n, steps, 7)).astype("<f4")
        truth = rng.normal(0, 3, (n, 96, 7)).astype("<f4")
        windows.tofile(self.dir / "w.f32")
        forecast.tofile(self.dir / "f.f32")
        truth.tofile(self.dir / "t.f32")
        write_csv(self.dir / "s.csv", 10, alternating)
        return windows, forecast, truth

    def scores(self, season: int, steps: list[int] | None, horizon: int | None = None) -> dict:
        return evaluate.scores_record(str(self.dir / "f.f32"), str(self.dir / "t.f32"), str(self.dir / "s.csv"),
                                      (0, 4), str(self.dir / "w.f32"), season, True, steps, horizon=horizon)

    def test_against_a_direct_computation(self) -> None:
        # (windows, season, horizon): the last value, a season dividing the horizon, one that does not,
        # one equal to it, one longer (a week), and one as long as the window (whose inputs hold no change
        # over a season: MASE at lag 1, as everywhere); then forecasts of fewer steps, scored against the
        # first steps of the truth
        for n, season, h in [(1, 1, 96), (3, 24, 96), (2, 7, 96), (4, 96, 96), (3, 168, 96), (2, 336, 96),
                             (3, 24, 24), (2, 7, 5), (2, 168, 2), (3, 24, 1)]:
            with self.subTest(windows=n, season=season, horizon=h):
                windows, forecast, truth = self.write(n, season, h)
                steps = sorted({1, 2, h - 1, h} & set(range(1, h + 1)))
                s = self.scores(season, steps, h)
                t = truth.astype(np.float64)[:, :h]
                for label, rec, f in [("forecast", s, forecast.astype(np.float64)),
                                      ("last value", s["baselines"]["last_value"], naive_by_loops(windows, 1)[:, :h]),
                                      ("seasonal", s["baselines"]["seasonal_naive"],
                                       naive_by_loops(windows, season)[:, :h])]:
                    err = f - t
                    lag = season if season < 336 else 1
                    w = windows.astype(np.float64)
                    scale = np.array([np.mean([abs(w[i, k, v] - w[i, k - lag, v]) for i in range(n)
                                               for k in range(lag, 336)]) for v in range(7)])
                    for v, name in enumerate(NAMES):
                        pv = rec["per_variable"][name]
                        self.assertAlmostEqual(pv["mse"], np.mean((err[:, :, v] / STD[v]) ** 2), places=10, msg=label)
                        self.assertAlmostEqual(pv["mae"], np.mean(np.abs(err[:, :, v]) / STD[v]), places=10)
                        d = rec["data_scale"]["per_variable"][name]
                        self.assertAlmostEqual(d["mse"], np.mean(err[:, :, v] ** 2), places=9)
                        self.assertAlmostEqual(d["mae"], np.mean(np.abs(err[:, :, v])), places=10)
                        self.assertAlmostEqual(pv["mase"], np.mean(np.abs(err[:, :, v])) / scale[v], places=10)
                    for step in rec["by_step"]:
                        k = step["step"] - 1
                        self.assertAlmostEqual(step["mse"], np.mean((err[:, k, :] / STD) ** 2), places=10)
                        self.assertAlmostEqual(step["mae"], np.mean(np.abs(err[:, k, :]) / STD), places=10)
                        self.assertAlmostEqual(step["data_scale"]["per_variable"]["OT"]["mse"],
                                               np.mean(err[:, k, 6] ** 2), places=9)
                    self.assertEqual([x["step"] for x in rec["by_step"]], steps)
                    self.assertAlmostEqual(rec["mse"], np.mean((err / STD) ** 2), places=10)
                    self.assertAlmostEqual(rec["data_scale"]["mae"], np.mean(np.abs(err)), places=10)

    def test_the_horizon_comes_from_the_record_or_the_option(self) -> None:
        # Forecasts of 24 steps: with morv-forecast's record beside them or --horizon 24, the same scores,
        # every step of them by default and Naive2 over them too; a step past them is refused naming H.
        windows, forecast, truth = self.write(3, 9, 24)
        base = ["evaluate", "--forecast", self.dir / "f.f32", "--truth", self.dir / "t.f32", "--csv",
                self.dir / "s.csv", "--scale-from-train-rows", "0:4", "--json", "--windows", self.dir / "w.f32",
                "--data-scale"]
        by_option = run_tool(*base, "--horizon", "24", "--by-step")
        self.assertSucceeds(by_option)
        write_forecast_record(self.dir / "f.f32", 7, 24)
        by_record = run_tool(*base, "--by-step")
        self.assertSucceeds(by_record)
        self.assertEqual(by_record.stdout, by_option.stdout)
        s = json.loads(by_record.stdout)
        self.assertEqual([x["step"] for x in s["by_step"]], list(range(1, 25)))
        self.assertEqual(s, self.scores(24, list(range(1, 25))))
        history = np.moveaxis(windows.astype(np.float64), 1, 2)
        naive2 = np.stack([measures.naive2(history[:, v], 96, 24) for v in range(7)], axis=2)[:, :24]
        smape = np.mean(200 * np.abs(truth[:, :24] - naive2) / (np.abs(truth[:, :24]) + np.abs(naive2)), axis=(0, 1))
        for v, name in enumerate(NAMES):
            self.assertAlmostEqual(s["baselines"]["naive2"]["per_variable"][name]["smape"], smape[v], places=10)
        plain = run_tool(*base[:-3])  # no option but the record: the same overall scores
        self.assertSucceeds(plain)
        self.assertEqual({k: json.loads(plain.stdout)[k] for k in ("mse", "mae")}, {k: s[k] for k in ("mse", "mae")})
        for args, fragment in [(["--by-step", "--steps", "1,25"],
                                "argument --steps 1,25: the forecasts have 24 steps, numbered 1 to 24"),
                               (["--horizon", "0"], "a whole number from 1 to 96 is needed")]:
            with self.subTest(args):
                result = run_tool(*base, *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(fragment, result.stderr)

    def test_the_forecast_scores_as_without_the_options(self) -> None:
        self.write(3, 1)
        plain = run_tool("evaluate", "--forecast", self.dir / "f.f32", "--truth", self.dir / "t.f32", "--csv",
                         self.dir / "s.csv", "--scale-from-train-rows", "0:4", "--json")
        full = run_tool("evaluate", "--forecast", self.dir / "f.f32", "--truth", self.dir / "t.f32", "--csv",
                        self.dir / "s.csv", "--scale-from-train-rows", "0:4", "--json", "--windows",
                        self.dir / "w.f32", "--by-step", "--data-scale", "--season", "168")
        self.assertSucceeds(plain)
        self.assertSucceeds(full)
        p, f = json.loads(plain.stdout), json.loads(full.stdout)
        self.assertEqual((f["windows"], f["mse"], f["mae"]), (p["windows"], p["mse"], p["mae"]))
        for name in NAMES:
            self.assertEqual({k: f["per_variable"][name][k] for k in ("mse", "mae")}, p["per_variable"][name])
        self.assertEqual(len(f["by_step"]), 96)
        # The steps average to the whole.
        self.assertAlmostEqual(np.mean([x["mse"] for x in f["by_step"]]), f["mse"], places=12)
        self.assertEqual(f["baselines"]["seasonal_naive"]["season"], 168)

    def test_a_variable_without_a_mase_scale_is_left_out_of_the_overall_mase(self) -> None:
        windows, forecast, truth = self.write(2, 5)
        windows[:, :, 2] = 7.0  # MUFL does not change within the inputs
        windows.tofile(self.dir / "w.f32")
        result = run_tool("evaluate", "--forecast", self.dir / "f.f32", "--truth", self.dir / "t.f32", "--csv",
                          self.dir / "s.csv", "--scale-from-train-rows", "0:4", "--windows", self.dir / "w.f32",
                          "--season", "24", "--json")
        self.assertSucceeds(result)
        self.assertIn(f"note: {self.dir / 'w.f32'}: MUFL does not change over a season of 24 steps within the "
                      "windows' inputs, so has no MASE: n/a and left out of the overall MASE", result.stderr)
        s = json.loads(result.stdout)
        b = s["baselines"]
        for label, rec in [("forecast", s), ("last value", b["last_value"]), ("seasonal", b["seasonal_naive"])]:
            with self.subTest(label):
                self.assertIsNone(rec["per_variable"]["MUFL"]["mase"])
                others = [rec["per_variable"][n]["mase"] for n in NAMES if n != "MUFL"]
                self.assertAlmostEqual(rec["mase"], np.mean(others), places=12)
        table = run_tool("evaluate", "--forecast", self.dir / "f.f32", "--truth", self.dir / "t.f32", "--csv",
                         self.dir / "s.csv", "--scale-from-train-rows", "0:4", "--windows", self.dir / "w.f32",
                         "--season", "24")
        rows = [line.split() for line in table.stdout.splitlines()]
        self.assertIn(["MUFL", "forecast", f"{s['per_variable']['MUFL']['mse']:.6f}",
                       f"{s['per_variable']['MUFL']['mae']:.6f}", "n/a"], rows)
        self.assertIn(["all", "forecast", f"{s['mse']:.6f}", f"{s['mae']:.6f}", f"{s['mase']:.6f}"], rows)

    def test_table_shows_every_method_and_step(self) -> None:
        self.write(2, 3)
        result = run_tool("evaluate", "--forecast", self.dir / "f.f32", "--truth", self.dir / "t.f32", "--csv",
                          self.dir / "s.csv", "--scale-from-train-rows", "0:4", "--windows", self.dir / "w.f32",
                          "--by-step", "--steps", "1,96", "--data-scale")
        self.assertSucceeds(result)
        s = self.scores(24, [1, 96])
        seasonal = s["baselines"]["seasonal_naive"]
        rows = [line.split() for line in result.stdout.splitlines()]
        self.assertIn(["all", "seasonal", "24", *(f"{x:.6f}" for x in (
            seasonal["mse"], seasonal["mae"], seasonal["data_scale"]["mse"], seasonal["data_scale"]["mae"],
            seasonal["mase"]))], rows)
        step96 = s["baselines"]["last_value"]["by_step"][1]
        self.assertIn(["96", "last", "value", f"{step96['mse']:.6f}",
                       *(f"{step96['per_variable'][n]['mse']:.6f}" for n in NAMES)], rows)
        self.assertEqual(sum(r[:1] == ["1"] for r in rows), 3 * 4)  # 3 methods, MSE and MAE on 2 scales

    @unittest.skipUnless(STATSMODELS, "statsmodels is not installed")
    def test_m4_measures_against_a_direct_computation(self) -> None:
        # Positive windows with a daily season, so that Naive2 takes them as seasonal; MULL flat in
        # window 1, which so has no M4 scale and is left out of MULL's MASE (M4), with a note.
        rng = np.random.default_rng(8)
        n, season = 3, 24
        steps = np.arange(336 + 96)
        daily = 100 + 20 * np.sin(2 * np.pi * steps / season)[None, :, None] * (1 + np.arange(7) / 7)
        series = (daily + rng.normal(0, 2, (n, 432, 7))).astype("<f4")
        windows, truth = series[:, :336].copy(), series[:, 336:].copy()
        windows[1, :, 3] = 50.0
        forecast = (truth + rng.normal(0, 5, truth.shape)).astype("<f4")
        for name, batch in [("w", windows), ("f", forecast), ("t", truth)]:
            batch.tofile(self.dir / f"{name}.f32")
        write_csv(self.dir / "s.csv", 10, alternating)
        with contextlib.redirect_stderr(io.StringIO()):  # the note, checked below from the command
            s = self.scores(season, None)
        w, t = windows.astype(np.float64), truth.astype(np.float64)
        naive2 = np.zeros((n, 96, 7))
        for i in range(n):
            for v in range(7):
                naive2[i, :, v], seasonal = naive2_by_statsmodels(w[i, :, v], 96, season)
                self.assertEqual(seasonal, (i, v) != (1, 3))
        scale = np.abs(w[:, season:] - w[:, :-season]).mean(axis=1)  # [n][7]
        means = {}
        for label, rec, f in [("forecast", s, forecast.astype(np.float64)),
                              ("last value", s["baselines"]["last_value"], naive_by_loops(windows, 1)),
                              ("seasonal", s["baselines"]["seasonal_naive"], naive_by_loops(windows, season)),
                              ("naive2", s["baselines"]["naive2"], naive2)]:
            smape = np.mean(200 * np.abs(t - f) / (np.abs(t) + np.abs(f)), axis=(0, 1))
            mase = [np.mean([np.abs(t[i, :, v] - f[i, :, v]).mean() / scale[i, v] for i in range(n)
                             if (i, v) != (1, 3)]) for v in range(7)]
            means[label] = (np.mean(smape), np.mean(mase))
            with self.subTest(label):
                for v, name in enumerate(NAMES):
                    self.assertAlmostEqual(rec["per_variable"][name]["smape"], smape[v], places=10)
                    self.assertAlmostEqual(rec["per_variable"][name]["mase_m4"], mase[v], places=10)
                self.assertAlmostEqual(rec["smape"], means[label][0], places=10)
                self.assertAlmostEqual(rec["mase_m4"], means[label][1], places=10)
        n2 = means["naive2"]
        for label, rec in [("forecast", s), ("seasonal", s["baselines"]["seasonal_naive"]),
                           ("naive2", s["baselines"]["naive2"])]:
            with self.subTest(owa=label):
                self.assertAlmostEqual(rec["owa"], (means[label][0] / n2[0] + means[label][1] / n2[1]) / 2,
                                       places=12)
        self.assertEqual(s["baselines"]["naive2"]["owa"], 1.0)
        self.assertEqual(s["mase_m4_season"], season)

        result = run_tool("evaluate", "--forecast", self.dir / "f.f32", "--truth", self.dir / "t.f32", "--csv",
                          self.dir / "s.csv", "--scale-from-train-rows", "0:4", "--windows", self.dir / "w.f32",
                          "--season", str(season))
        self.assertSucceeds(result)
        self.assertIn(f"note: {self.dir / 'w.f32'}: inputs that do not change over 24 steps give those windows no "
                      "MASE (M4), left out of its means: MULL (1 of 3 windows)", result.stderr)
        rows = [line.split() for line in result.stdout.splitlines()]
        for label, method, rec in [(["forecast"], "forecast", s), (["naive2"], "naive2", s["baselines"]["naive2"]),
                                   (["seasonal", "24"], "seasonal", s["baselines"]["seasonal_naive"])]:
            self.assertIn(["all", *label, *(f"{rec[k]:.6f}" for k in ("smape", "mase_m4", "owa"))], rows)
            mull = rec["per_variable"]["MULL"]
            self.assertIn(["MULL", *label, *(f"{mull[k]:.6f}" for k in ("smape", "mase_m4", "owa"))], rows)

    def test_bad_input(self) -> None:
        self.write(2, 4)
        (self.dir / "w3.f32").write_bytes(np.zeros((3, 336, 7), "<f4").tobytes())
        nan = np.zeros((2, 336, 7), "<f4")
        nan[1, 7, 2] = np.inf
        nan.tofile(self.dir / "nan.f32")
        base = ["--forecast", self.dir / "f.f32", "--truth", self.dir / "t.f32", "--csv", self.dir / "s.csv",
                "--scale-from-train-rows", "0:4"]
        # (case, arguments, status, fragment)
        for name, args, status, fragment in [
            ("windows of another count", ["--windows", self.dir / "w3.f32"], 1, "holds 2 windows but"),
            ("windows not whole", ["--windows", self.dir / "t.f32"], 1, "is not a positive multiple of 9408"),
            ("windows not finite", ["--windows", self.dir / "nan.f32"], 1, "at window 1, step 7, variable 2"),
            ("a season longer than the window", ["--windows", self.dir / "w.f32", "--season", "337"], 2,
             "cannot repeat a longer season"),
            ("season 0", ["--windows", self.dir / "w.f32", "--season", "0"], 2, "from 1 to 336"),
            ("season without windows", ["--season", "24"], 2, "--season needs --windows"),
            ("steps without by-step", ["--steps", "1"], 2, "--steps needs --by-step"),
            ("step 97", ["--by-step", "--steps", "1,97"], 2, "numbered 1 to 96"),
            ("step 0", ["--by-step", "--steps", "0"], 2, "numbered 1 to 96"),
        ]:
            with self.subTest(name):
                before = self.snapshot()
                result = run_tool("evaluate", *base, *args)
                if status == 1:
                    self.assertFailsCleanly(result, fragment, before)
                else:
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(fragment, result.stderr)
                self.assertEqual(result.stdout, "")


class CalendarSeasonTest(ToolTest):
    """Without --season, the seasonal naive forecast repeats the series' own season."""

    def test_the_default_season_is_the_calendars(self) -> None:
        import pandas as pd

        rng = np.random.default_rng(3)
        windows = rng.normal(0, 1, (2, 336, 1)).astype("<f4")
        truth = rng.normal(0, 1, (2, 96, 1)).astype("<f4")
        windows.tofile(self.dir / "w.f32")
        truth.tofile(self.dir / "t.f32")
        # (calendar, dates of the CSV, season): a calendar of its own, none (yearly, integers), and one
        # longer than the window (a day of minutes)
        for name, dates, season in [
            ("hourly", pd.date_range("2020-01-01", periods=40, freq="H").strftime("%Y-%m-%d %H:%M:%S"), 24),
            ("business days", pd.bdate_range("2020-01-01", periods=40).strftime("%Y-%m-%d"), 5),
            ("weekly", pd.date_range("2000-01-01", periods=40, freq="W-SAT").strftime("%Y-%m-%d"), 52),
            ("monthly", pd.date_range("1990-01-31", periods=40, freq="M").strftime("%Y-%m"), 12),
            ("yearly", [str(1900 + i) for i in range(40)], 1),
            ("integers, no calendar", [str(5 * i) for i in range(40)], 1),
            ("minutes", pd.date_range("2020-01-01", periods=40, freq="T").strftime("%Y-%m-%d %H:%M:%S"), 1),
        ]:
            with self.subTest(name):
                csv = self.dir / f"{season}-{len(name)}.csv"
                csv.write_text("date,y\n" + "".join(f"{d},{i % 3}\n" for i, d in enumerate(dates)))
                result = run_tool("evaluate", "--forecast", self.dir / "t.f32", "--truth", self.dir / "t.f32",
                                  "--windows", self.dir / "w.f32", "--csv", csv, "--scale-from-train-rows", "0:30",
                                  "--json")
                self.assertSucceeds(result)
                s = json.loads(result.stdout)
                self.assertEqual(s["baselines"]["seasonal_naive"]["season"], season)
                expected = naive_by_loops(np.repeat(windows, 7, axis=2), season)[:, :, :1]
                err = (expected - truth.astype(np.float64)) / np.std(np.arange(30) % 3)
                self.assertAlmostEqual(s["baselines"]["seasonal_naive"]["mse"], float((err ** 2).mean()), places=9)
                # --season still says otherwise
                given = run_tool("evaluate", "--forecast", self.dir / "t.f32", "--truth", self.dir / "t.f32",
                                 "--windows", self.dir / "w.f32", "--csv", csv, "--scale-from-train-rows", "0:30",
                                 "--json", "--season", "7")
                self.assertEqual(json.loads(given.stdout)["baselines"]["seasonal_naive"]["season"], 7)


if __name__ == "__main__":
    unittest.main()
