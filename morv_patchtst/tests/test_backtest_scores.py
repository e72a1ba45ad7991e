"""Backtests' scores: the scores and M4 measures of each method, conformal intervals, series names
that are refused, and the network's own column."""

from __future__ import annotations

import unittest
import warnings

import numpy as np
import pandas as pd

from morv_patchtst import backtesting as bt
from morv_patchtst.core.shapes import SEQ_LEN
from morv_patchtst.tests.backtest_frames import STATSMODELS, Echo, long_frame, naive2_by_statsmodels

try:
    import morv_patchtst as mp
    mp.Forecaster  # the engine, not only the package
    ENGINE = ""
except ImportError as e:
    ENGINE = f"the engine is not built: {e}"


def hourly_frame(lengths: dict[str, int], seed: int = 7) -> pd.DataFrame:
    """Positive hourly series with a daily season, a slow rise and noise, all ending at the same hour."""
    rng = np.random.default_rng(seed)
    parts = []
    for name, length in lengths.items():
        t = np.arange(length)
        y = 100 + 30 * np.sin(2 * np.pi * t / 24) + 0.05 * t + rng.normal(0, 2, length)
        parts.append(pd.DataFrame({"unique_id": name, "ds": pd.date_range(end="2024-06-30 23:00", periods=length,
                                                                           freq="H"), "y": y}))
    return pd.concat(parts, ignore_index=True)


class Scores(unittest.TestCase):
    def test_hand_checked_scores(self):
        df = long_frame({"a": 400, "b": 380})
        frame = bt.backtest(df, Echo(), h=4, windows=2, step=4, classical_methods=False)
        scores = bt.score(frame)
        for name in ("a", "b"):
            y = df.loc[df["unique_id"] == name, "y"].to_numpy()
            before = y[len(y) - 8 - SEQ_LEN:len(y) - 8]  # the first origin's history
            scale = np.mean(np.abs(before[7:] - before[:-7]))
            rows = frame[frame["unique_id"] == name]
            for method in ("forecast", "seasonal_naive", "last_value"):
                e = rows[method].to_numpy(np.float64) - rows["y"].to_numpy()
                with self.subTest(series=name, method=method):
                    got = scores.loc[(name, method)]
                    self.assertAlmostEqual(got["mse"], np.mean(e ** 2))
                    self.assertAlmostEqual(got["mae"], np.mean(np.abs(e)))
                    self.assertAlmostEqual(got["mase"], np.mean(np.abs(e)) / scale)
                    self.assertAlmostEqual(got["mse_std"], np.mean((e / before.std()) ** 2))
        everything = frame["last_value"] - frame["y"]
        self.assertAlmostEqual(scores.loc[("(all)", "last_value"), "mae"], everything.abs().mean())

    def test_a_series_without_a_scale_is_left_out_of_every_methods_overall_with_a_note(self):
        class Above(Echo):
            def predict(self, x, h=96):
                return super().predict(x, h) + np.float32(1)

        df = long_frame({"a": 400, "odd": 390, "b": 380})
        odd = df["unique_id"] == "odd"
        # Neither changes over a week in its whole history either: no M4 scale.
        m4 = ("series 'odd' does not change over a season in the whole history before one or more of its origins: "
              "its mase_m4 is NaN from there and left out of every method's overall")
        # (case, values of the odd series, its scaled columns that have no value, the notes)
        cases = [
            ("constant", np.full(odd.sum(), 4.0), ["mase", "mse_std", "mae_std", "mase_m4"],
             ["series 'odd' does not vary over the 336 steps before its first origin: its mase, mse_std and "
              "mae_std are NaN and left out of every method's overall", m4]),
            ("the same week again and again", np.resize(np.arange(7.0), odd.sum()), ["mase", "mase_m4"],
             ["series 'odd' does not change over a season in the 336 steps before its first origin: its mase is "
              "NaN", m4]),
        ]
        varying = bt.score(bt.backtest(df[~odd], Above(), h=4, windows=2, step=4, classical_methods=False))
        for case, values, unscaled, notes in cases:
            df.loc[odd, "y"] = values
            frame = bt.backtest(df, Above(), h=4, windows=2, step=4, classical_methods=False)
            with self.subTest(case), warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                scores = bt.score(frame)
                self.assertEqual([str(w.message)[:len(note)] for w, note in zip(caught, notes)], notes)
                self.assertEqual(len(caught), len(notes))
                for method in ("forecast", "seasonal_naive", "last_value"):
                    for column in unscaled:
                        self.assertTrue(np.isnan(scores.loc[("odd", method), column]), (method, column))
                        self.assertAlmostEqual(scores.loc[("(all)", method), column],
                                               varying.loc[("(all)", method), column])
                    # On the data's scale it counts as any other series.
                    error = frame[method].to_numpy(np.float64) - frame["y"].to_numpy()
                    self.assertAlmostEqual(scores.loc[("(all)", method), "mae"], np.mean(np.abs(error)))

    @unittest.skipUnless(STATSMODELS, "statsmodels is not installed")
    def test_m4_measures_read_each_origins_whole_history(self):
        # Series of 500 and 430 hours (wide: the shorter one padded with NaN before its first hour): the M4
        # scale and Naive2 read every hour before each origin, not only the 336 the forecasts read.
        h, windows = 6, 2
        df = hourly_frame({"a": 500, "b": 430})
        wide = df.pivot(index="ds", columns="unique_id", values="y")
        for layout, data in [("long", df), ("wide", wide)]:
            with self.subTest(layout):
                frame = bt.backtest(data, Echo(), h=h, windows=windows, step=h, classical_methods=False)
                scores = bt.score(frame)
                for name in ("a", "b"):
                    y = df.loc[df["unique_id"] == name, "y"].to_numpy()
                    rows = frame[frame["unique_id"] == name]
                    truth = rows["y"].to_numpy()
                    positions = bt.cutoffs(len(y), h, windows, h)
                    scale = np.repeat([np.mean(np.abs(y[24:c + 1] - y[:c + 1 - 24])) for c in positions], h)
                    for k, c in enumerate(positions):
                        expected, seasonal = naive2_by_statsmodels(y[:c + 1], h, 24)
                        self.assertTrue(seasonal)
                        np.testing.assert_allclose(rows["naive2"].to_numpy()[k * h:(k + 1) * h], expected,
                                                   rtol=1e-10)
                    for method in ("forecast", "seasonal_naive", "naive2"):
                        f = rows[method].to_numpy(np.float64)
                        got = scores.loc[(name, method)]
                        self.assertAlmostEqual(got["smape"],
                                               np.mean(200 * np.abs(truth - f) / (np.abs(truth) + np.abs(f))))
                        self.assertAlmostEqual(got["mase_m4"], np.mean(np.abs(truth - f) / scale))
                        self.assertTrue(np.isnan(got["owa"]))  # the competition's OWA is of means over series
                overall = scores.loc["(all)"]
                self.assertEqual(overall.loc["naive2", "owa"], 1.0)
                for method in ("forecast", "seasonal_naive", "last_value"):
                    means = scores.loc[[("a", method), ("b", method)]].mean()
                    base = scores.loc[[("a", "naive2"), ("b", "naive2")]].mean()
                    self.assertAlmostEqual(overall.loc[method, "owa"], (means["smape"] / base["smape"]
                                                                        + means["mase_m4"] / base["mase_m4"]) / 2)

    def test_a_frame_not_from_backtest_is_refused(self):
        with self.assertRaisesRegex(ValueError, "score needs the frame backtest returned"):
            bt.score(pd.DataFrame({"unique_id": ["a"], "y": [1.0], "forecast": [1.0]}))


def errors_frame(errors: list[list[float]]) -> pd.DataFrame:
    """A backtest frame of one series whose forecasts miss the truth (0) by `errors` [origin][step]."""
    origins, h = len(errors), len(errors[0])
    ds = pd.date_range("2024-01-01", periods=origins * h, freq="D")
    frame = pd.DataFrame({"unique_id": "a", "ds": ds, "cutoff": np.repeat(ds[::h] - pd.Timedelta("1D"), h),
                          "y": 0.0, "forecast": np.ravel(errors)})
    frame.attrs[bt.BACKTEST_ATTRS] = {"id_col": "unique_id", "season": 1, "mase_scale": {"a": 1.0},
                                      "spread": {"a": 1.0}}
    return frame


class Intervals(unittest.TestCase):
    def test_half_widths_are_the_corrected_rank_of_each_steps_errors(self):
        # Step 1's errors 0.5, 3, 1, 2 (n = 4): 50% takes the 3rd smallest (2), 80% the 4th (3), 95% none.
        # Step 2's are negative misses: their sizes count.
        frame = errors_frame([[0.5, -4.0], [3.0, -1.0], [1.0, -3.0], [2.0, -2.0]])
        cal = bt.calibrate(frame, levels=[50, 80, 95])
        self.assertEqual(cal["step"].tolist(), [1, 2])
        np.testing.assert_array_equal(cal["hw-50"], [2.0, 3.0])
        np.testing.assert_array_equal(cal["hw-80"], [3.0, 4.0])
        self.assertTrue(np.isinf(cal["hw-95"]).all())

    def test_bounds_in_forecast_frames_and_coverage_in_scores(self):
        df = long_frame({"a": 420, "b": 400})
        cal = bt.calibrate(bt.backtest(df.groupby("unique_id").head(390), Echo(), h=3, windows=6, step=3,
                                       classical_methods=False), levels=[80])
        hw = cal.set_index(["unique_id", "step"])["hw-80"]
        for layout, frame in [("long", df), ("wide", df.pivot(index="ds", columns="unique_id", values="y").dropna())]:
            with self.subTest(layout):
                out = mp_forecast_frame(frame, h=3, levels=80, calibration=cal)
                for name in ("a", "b"):
                    if layout == "long":
                        rows = out[out["unique_id"] == name]
                        f, lo, hi = rows["forecast"], rows["lo-80"], rows["hi-80"]
                    else:
                        f, lo, hi = out[name], out[f"{name}-lo-80"], out[f"{name}-hi-80"]
                    width = hw.loc[name].to_numpy()
                    np.testing.assert_allclose(hi.to_numpy() - f.to_numpy(), width, rtol=1e-5)
                    np.testing.assert_allclose(f.to_numpy() - lo.to_numpy(), width, rtol=1e-5)
        later = bt.backtest(df, Echo(), h=3, windows=4, step=3, classical_methods=False, levels=[80], calibration=cal)
        inside = (later["lo-80"] <= later["y"]) & (later["y"] <= later["hi-80"])
        scores = bt.score(later)
        self.assertAlmostEqual(scores.loc[("(all)", "forecast"), "coverage-80"], inside.mean())
        self.assertAlmostEqual(scores.loc[("a", "forecast"), "coverage-80"], inside[later["unique_id"] == "a"].mean())
        self.assertTrue(np.isnan(scores.loc[("(all)", "last_value"), "coverage-80"]))

    def test_refusals(self):
        df = long_frame({"a": 420})
        cal = bt.calibrate(bt.backtest(df, Echo(), h=3, windows=5, step=3, classical_methods=False), levels=[80])
        cases = [({"levels": 80, "calibration": None}, "levels need a calibration"),
                 ({"levels": 90, "calibration": cal}, "the calibration has no level 90"),
                 ({"levels": 80, "calibration": cal, "h": 4}, "does not cover 4 steps of 1 series: 'a'"),
                 ({"levels": [80, 80], "calibration": cal}, "one or more different levels"),
                 ({"levels": [80, 0.8], "calibration": cal}, "one or more different levels"),
                 ({"levels": 100, "calibration": cal}, "strictly between 1 and 100 (80), found 100")]
        for kwargs, message in cases:
            kwargs.setdefault("h", 3)
            with self.subTest(message):
                with self.assertRaises(ValueError) as caught:
                    mp_forecast_frame(df, **kwargs)
                self.assertIn(message, str(caught.exception))

    def test_a_level_is_a_fraction_or_a_percentage(self):
        frame = errors_frame([[0.5, -4.0], [3.0, -1.0], [1.0, -3.0], [2.0, -2.0]])
        by_percent = bt.calibrate(frame, levels=[50, 80])
        self.assertEqual(list(by_percent.columns), ["unique_id", "step", "hw-50", "hw-80"])
        for levels in ([0.5, 0.8], [np.float32(0.5), np.int64(80)], (50.0, 0.8)):
            with self.subTest(levels=levels):
                pd.testing.assert_frame_equal(bt.calibrate(frame, levels=levels), by_percent)
        # Above 1 a percentage, as written: 1.5 percent and 99.9 (whose rank of 4 errors is past the 4th).
        odd = bt.calibrate(frame, levels=[1.5, 0.999])
        self.assertEqual(list(odd.columns), ["unique_id", "step", "hw-1.5", "hw-99.9"])
        np.testing.assert_array_equal(odd["hw-1.5"], [0.5, 1.0])
        self.assertTrue(np.isinf(odd["hw-99.9"]).all())
        df = long_frame({"a": 420})
        np.testing.assert_array_equal(mp_forecast_frame(df, h=2, levels=0.8, calibration=by_percent)["hi-80"],
                                      mp_forecast_frame(df, h=2, levels=80, calibration=by_percent)["hi-80"])
        for level in (0, 1, 100, 120, -80, np.nan, True, "80", None):
            with self.subTest(level=level):
                with self.assertRaises(ValueError) as caught:
                    bt.calibrate(frame, levels=[level])
                self.assertIn("a level is a fraction strictly between 0 and 1 (0.8) or a percentage strictly "
                              f"between 1 and 100 (80), found {level!r}", str(caught.exception))


class SeriesNames(unittest.TestCase):
    def test_columns_of_one_name_or_of_several_levels_are_refused_everywhere(self):
        long = long_frame({"a": 420, "b": 420, "c": 420})
        wide = long.pivot(index="ds", columns="unique_id", values="y").dropna()
        cal = bt.calibrate(bt.backtest(long, Echo(), h=3, windows=5, step=3, classical_methods=False), levels=[80])
        calls = {"forecast_frame": lambda df: mp_forecast_frame(df, h=3),
                 "forecast_frame with levels": lambda df: mp_forecast_frame(df, h=3, levels=80, calibration=cal),
                 "backtest": lambda df: bt.backtest(df, Echo(), h=3, classical_methods=False)}
        # (case, frame, fragments of the message)
        frames = [
            ("a name twice", wide.set_axis(["a", "b", "a"], axis=1),
             ["columns must have different names", "found 'a' (2 columns)"]),
            ("names of two levels", wide.set_axis(pd.MultiIndex.from_tuples([("load", "a"), ("load", "b"),
                                                                              ("temp", "a")]), axis=1),
             ["one level of names", "a MultiIndex of 2 levels"]),
            ("a long frame's values twice", long.assign(v=0.0).rename(columns={"v": "y"}),
             ["columns must have different names", "found 'y' (2 columns)"]),
        ]
        for case, df, fragments in frames:
            for call, run in calls.items():
                with self.subTest(case, call=call):
                    with self.assertRaises(ValueError) as caught:
                        run(df)
                    for fragment in fragments:
                        self.assertIn(fragment, str(caught.exception))


def mp_forecast_frame(df, **kwargs):
    from morv_patchtst.frame import forecast_frame
    return forecast_frame(df, Echo(), **kwargs)


@unittest.skipIf(ENGINE, ENGINE)
class WithTheNetwork(unittest.TestCase):
    def test_the_network_column_has_the_engines_bits_for_each_history(self):
        df = long_frame({"a": 420, "b": 440})
        f = mp.Forecaster("ETTh1")
        frame = bt.backtest(df, f, h=12, windows=2, step=6, classical_methods=False)
        for name, part in df.groupby("unique_id"):
            y = part["y"].to_numpy()
            for k, c in enumerate(bt.cutoffs(len(y), 12, 2, 6)):
                want = f.predict(y[c - SEQ_LEN + 1:c + 1].astype(np.float32), h=12)
                got = frame.loc[frame["unique_id"] == name, "forecast"].to_numpy()[k * 12:(k + 1) * 12]
                np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


if __name__ == "__main__":
    unittest.main()
