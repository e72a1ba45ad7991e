"""Backtests' origins and baselines: the cutoffs, the baselines against a direct computation, the M4
measures, and ETS and Theta."""

from __future__ import annotations

import sys
import unittest
import warnings
from unittest import mock

import numpy as np
import pandas as pd

from morv_patchtst import backtesting as bt
from morv_patchtst import measures
from morv_patchtst.core.shapes import SEQ_LEN
from morv_patchtst.tests.backtest_frames import STATSMODELS, Echo, long_frame, naive2_by_statsmodels


# A weekly, a monthly and a minute series, each of its own length and end, and the season each repeats.
CALENDAR_SEASONS = {"co2": 52, "nino": 12, "meter": 1}


def calendars_frame() -> pd.DataFrame:
    rng = np.random.default_rng(5)
    stamps = {"co2": pd.date_range(end="2024-06-29", periods=420, freq="W-SAT"),
              "nino": pd.date_range(end="2024-05-31", periods=400, freq="M"),
              "meter": pd.date_range(end="2024-06-30 12:00", periods=380, freq="T")}
    return pd.concat([pd.DataFrame({"unique_id": name, "ds": ds, "y": rng.normal(10, 2, len(ds))})
                      for name, ds in stamps.items()], ignore_index=True)


class Origins(unittest.TestCase):
    def test_seasons_of_frequencies(self):
        cases = [("H", 24), ("D", 7), ("B", 5), ("W-SAT", 52), ("M", 12), ("MS", 12), ("Q-DEC", 4), ("15T", 96),
                 ("2H", 12), ("A", 1), ("7H", 1)]
        for freq, season in cases:
            with self.subTest(freq):
                self.assertEqual(bt.season_of(freq), season)

    def test_cutoffs_leave_h_steps_of_truth_and_16_of_history(self):
        np.testing.assert_array_equal(bt.cutoffs(1000, 96, 3, 48), [807, 855, 903])
        np.testing.assert_array_equal(bt.cutoffs(SEQ_LEN + 10, 10, 1, 10), [SEQ_LEN - 1])
        # An oldest history shorter than 336 rows is extended; 16 rows is the least there is.
        np.testing.assert_array_equal(bt.cutoffs(16 + 10, 10, 1, 10), [15])
        np.testing.assert_array_equal(bt.cutoffs(16 + 15, 10, 2, 5), [15, 20])
        with self.assertRaisesRegex(ValueError, "2 origins 5 steps apart with 10 steps of truth need 31 rows"):
            bt.cutoffs(30, 10, 2, 5)


class Baselines(unittest.TestCase):
    def test_against_a_direct_computation(self):
        df = long_frame({"a": 420, "b": 400})
        h, windows, step, season = 14, 3, 10, 7
        frame = bt.backtest(df, Echo(), h=h, windows=windows, step=step, classical_methods=False)
        self.assertEqual(list(frame.columns), ["unique_id", "ds", "cutoff", "y", "forecast", "seasonal_naive",
                                               "last_value", "naive2"])
        self.assertEqual(len(frame), 2 * windows * h)
        for name, part in df.groupby("unique_id"):
            y = part["y"].to_numpy()
            ds = part["ds"].reset_index(drop=True)
            rows = frame[frame["unique_id"] == name]
            for k in range(windows):
                c = len(y) - h - 1 - step * (windows - 1 - k)  # oldest origin first
                got = rows.iloc[k * h:(k + 1) * h]
                with self.subTest(series=name, origin=k):
                    self.assertTrue((got["cutoff"] == ds[c]).all())
                    np.testing.assert_array_equal(got["ds"].to_numpy(), ds[c + 1:c + 1 + h].to_numpy())
                    np.testing.assert_array_equal(got["y"], y[c + 1:c + 1 + h])
                    np.testing.assert_array_equal(got["last_value"], np.full(h, y[c]))
                    # step j repeats the value a whole number of weeks back: j = 1..7 from c - 6, 8..14 again
                    expected = [y[c + j - season * -(-j // season)] for j in range(1, h + 1)]
                    np.testing.assert_array_equal(got["seasonal_naive"], expected)
                    np.testing.assert_allclose(got["forecast"], np.full(h, y[c - SEQ_LEN + 1:c + 1].mean()),
                                               rtol=1e-6)

    def test_a_season_given_overrides_the_frequency(self):
        df = long_frame({"a": 400})
        frame = bt.backtest(df, Echo(), h=5, season=2, classical_methods=False)
        y = df["y"].to_numpy()
        c = len(y) - 6
        np.testing.assert_array_equal(frame["seasonal_naive"], [y[c - 1], y[c], y[c - 1], y[c], y[c - 1]])

    def test_each_series_repeats_its_own_calendars_season(self):
        # Weekly, monthly and minute series in one frame (as CO2 beside El Nino): the monthly one looks 12
        # steps back, not the weekly 52, and a day of minutes, longer than the history, gives no season.
        df = calendars_frame()
        h, windows = 14, 2
        frame = bt.backtest(df, Echo(), h=h, windows=windows, step=h, classical_methods=False)
        scores = bt.score(frame)
        for name, season in CALENDAR_SEASONS.items():
            y = df.loc[df["unique_id"] == name, "y"].to_numpy()
            rows = frame[frame["unique_id"] == name]
            positions = bt.cutoffs(len(y), h, windows, h)
            with self.subTest(name):
                for k, c in enumerate(positions):
                    expected = [y[c + j - season * -(-j // season)] for j in range(1, h + 1)]
                    np.testing.assert_array_equal(rows["seasonal_naive"].to_numpy()[k * h:(k + 1) * h], expected)
                before = y[positions[0] - SEQ_LEN + 1:positions[0] + 1]
                scale = np.mean(np.abs(before[season:] - before[:-season]))
                error = rows["forecast"].to_numpy(np.float64) - rows["y"].to_numpy()
                self.assertAlmostEqual(scores.loc[(name, "forecast"), "mase"], np.mean(np.abs(error)) / scale)

    def test_integers_repeat_no_season_unless_one_is_given(self):
        # A positive series with a weekly cycle over a RangeIndex by 2 (a column "y" of a wide frame): no
        # calendar, so the seasonal naive forecast and Naive2 are the last value, and MASE is at lag 1.
        rng = np.random.default_rng(4)
        t = np.arange(420)
        df = pd.DataFrame({"y": 10 + 3 * np.sin(2 * np.pi * t / 7) + rng.normal(0, 0.3, 420)},
                          index=pd.RangeIndex(100, 940, 2))
        h = 5
        frame = bt.backtest(df, Echo(), h=h, windows=2, classical_methods=False)
        y = df["y"].to_numpy()
        positions = bt.cutoffs(420, h, 2, h)
        self.assertEqual(frame["cutoff"].tolist(), [100 + 2 * int(c) for c in positions for _ in range(h)])
        self.assertEqual(frame["ds"].tolist(), [100 + 2 * (int(c) + j) for c in positions for j in range(1, h + 1)])
        np.testing.assert_array_equal(frame["y"], np.concatenate([y[c + 1:c + 1 + h] for c in positions]))
        for method in ("seasonal_naive", "naive2"):
            np.testing.assert_array_equal(frame[method], frame["last_value"], err_msg=method)
        scores = bt.score(frame)
        before = y[positions[0] - SEQ_LEN + 1:positions[0] + 1]
        error = frame["forecast"].to_numpy(np.float64) - frame["y"].to_numpy()
        self.assertAlmostEqual(scores.loc[("y", "forecast"), "mase"], np.mean(np.abs(error)) / np.mean(np.abs(
            np.diff(before))))
        weekly = bt.backtest(df, Echo(), h=h, windows=2, season=7, classical_methods=False)
        c = positions[-1]
        np.testing.assert_array_equal(weekly["seasonal_naive"].to_numpy()[h:], [y[c + j - 7] for j in range(1, h + 1)])

    def test_too_few_rows_and_bad_arguments_are_refused(self):
        df = long_frame({"a": 400})
        steps = "h must be a whole number of steps from 1 to 96, found "
        cases = [({"h": 0}, steps + "0"), ({"h": 97}, steps + "97"), ({"h": 2.5}, steps + "2.5"),
                 ({"h": True}, steps + "True"), ({"h": "24"}, steps + "'24'"), ({"h": np.float64(24)}, steps),
                 ({"windows": 0}, "windows must be a whole number of at least 1, found 0"),
                 ({"windows": 2.0}, "windows must be a whole number of at least 1, found 2.0"),
                 ({"step": 0}, "step must be a whole number of steps of at least 1, found 0"),
                 ({"step": np.True_}, "step must be a whole number of steps of at least 1, found "),
                 ({"season": 0}, "season must be a whole number of steps from 1 to 336, found 0"),
                 ({"season": 337}, "season must be a whole number of steps from 1 to 336, found 337"),
                 ({"season": 7.5}, "season must be a whole number of steps from 1 to 336, found 7.5"),
                 ({"windows": 40, "h": 10}, "1 series has fewer than 416 rows: 'a' (400), as 40 origins 10 steps "
                  "apart with 10 steps of truth need 416 rows: a history needs at least 16 steps")]
        for kwargs, message in cases:
            with self.subTest(**kwargs):
                with self.assertRaises(ValueError) as caught:
                    bt.backtest(df, Echo(), classical_methods=False, **kwargs)
                self.assertIn(message, str(caught.exception))

    def test_numpy_integers_count_as_integers(self):
        class Strict(Echo):
            """Takes h as the engine's binding does: a Python int and nothing else."""

            def predict(self, x, h=96):
                if type(h) is not int:
                    raise TypeError(f"h of type {type(h).__name__}")
                return super().predict(x, h)

        df = long_frame({"a": 420})
        plain = bt.backtest(df, Strict(), h=12, windows=2, step=6, season=7, classical_methods=False)
        given = bt.backtest(df, Strict(), h=np.int64(12), windows=np.int32(2), step=np.uint8(6), season=np.int16(7),
                            classical_methods=False)
        pd.testing.assert_frame_equal(given, plain)


class OneHistoryEveryRoute(unittest.TestCase):
    def test_backtest_and_the_holdout_set_a_history_against_the_same_baselines(self):
        # (history length, season): shorter than a season, a season that fits once, one as long as the
        # window, a year of weeks in a longer history, a day of hours Naive2 takes as seasonal
        from morv_patchtst.training.holdout_scores import Origins, Scorer

        rng = np.random.default_rng(9)
        h = 12
        for length, season in [(16, 24), (30, 24), (400, 336), (420, 52), (500, 24)]:
            with self.subTest(length=length, season=season):
                t = np.arange(length + h)
                y = 40 + 6 * np.sin(2 * np.pi * t / season) + rng.normal(0, 1, len(t))
                df = pd.DataFrame({"y": y}, index=pd.date_range("2022-01-01", periods=len(t), freq="H"))
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # the short histories' note
                    frame = bt.backtest(df, Echo(), h=h, season=season, classical_methods=False)
                scorer = Scorer(Origins([y[:length]], y[None, length:], [season]))
                np.testing.assert_array_equal(frame["seasonal_naive"], scorer.baselines["seasonal naive"][0])
                np.testing.assert_array_equal(frame["naive2"], scorer.baselines["Naive2"][0])
                m4_scale, = frame.attrs[bt.BACKTEST_ATTRS]["m4_scale"].values()
                self.assertEqual(m4_scale, scorer.scales[0])


class M4Measures(unittest.TestCase):
    def test_hand_checked_smape_and_mase(self):
        # (case, truth, forecast, sMAPE): terms 200 |y - f| / (|y| + |f|), averaged over the steps
        smapes = [("a miss and two exact steps, one of them 0 against 0", [100, 50, 0], [110, 50, 0],
                   200 / 63),  # 200 * 10 / 210 = 200 / 21, then 0 and 0, over 3 steps
                  ("opposite signs, the most there is", [1, -2], [-1, 2], 200.0),
                  ("a forecast of 0", [4], [0], 200.0)]
        for case, y, f, expected in smapes:
            with self.subTest(case):
                self.assertAlmostEqual(float(measures.smape(y, f)), expected, places=12)
        # (case, history, season, truth, forecast, MASE)
        mases = [("lag 2: changes 1, 3, 2 scale 2; errors 1, 3", [1, 3, 2, 6, 4], 2, [5, 5], [4, 8], 1.0),
                 ("a history of 3 holds no day of hours: lag 1, changes 3, 2", [1, 4, 2], 24, [2], [7], 2.0)]
        for case, history, m, y, f, expected in mases:
            with self.subTest(case):
                self.assertAlmostEqual(measures.mase(y, f, np.array(history, float), m), expected, places=12)

    @unittest.skipUnless(STATSMODELS, "statsmodels is not installed")
    def test_naive2_against_statsmodels(self):
        rng = np.random.default_rng(11)
        t = np.arange(24 * 12 + 5)  # not whole days: the seasons after the last value are not the first ones
        hours = 100 + 30 * np.sin(2 * np.pi * t / 24) + 0.2 * t + rng.normal(0, 3, len(t))
        week = 20 + np.tile([5.0, 1, 2, 8, 3, 4, 9], 10)[:66] + rng.normal(0, 0.5, 66)
        spikes = 10 + rng.normal(0, 0.3, 75)
        spikes[::24] += 20  # passes the autocorrelation test at lag 24 with 71 values too (|r| 0.66 > 0.20)
        below = rng.normal(0, 1, 100)
        below[-1] = -2.5
        # (case, history, season, taken as seasonal)
        cases = [("a day of hours", hours, 24, True),
                 ("an odd season", week, 7, True),
                 ("noise fails the autocorrelation test", 50 + rng.normal(0, 1, 300), 24, False),
                 ("a spike a day", spikes, 24, True),
                 ("a spike a day, under three days long", spikes[:71], 24, False),
                 ("no calendar", hours, 1, False),
                 ("a last value below 0 is set to 0", below, 24, False)]
        for case, x, m, seasonal in cases:
            with self.subTest(case):
                expected, taken = naive2_by_statsmodels(x, 30, m)
                self.assertEqual(taken, seasonal)
                np.testing.assert_allclose(measures.naive2(x, 30, m), expected, rtol=1e-12, atol=1e-12)
                np.testing.assert_allclose(measures.naive2(np.stack([x, x]), 30, m), [expected, expected],
                                           rtol=1e-12, atol=1e-12)
        # The forecast below 0 is 0, not the last value repeated.
        np.testing.assert_array_equal(measures.naive2(below, 3, 24), [0.0, 0.0, 0.0])


class Classical(unittest.TestCase):
    def test_ets_and_theta_are_statsmodels_fits_on_the_same_history(self):
        try:
            from statsmodels.tsa.forecasting.theta import ThetaModel
            from statsmodels.tsa.holtwinters import ExponentialSmoothing
        except ImportError:
            self.skipTest("statsmodels is not installed")
        df = long_frame({"a": 400})
        frame = bt.backtest(df, Echo(), h=10)
        y = df["y"].to_numpy()
        history = y[len(y) - 10 - SEQ_LEN:len(y) - 10]
        ets = ExponentialSmoothing(history, trend="add", damped_trend=True, seasonal="add", seasonal_periods=7)
        np.testing.assert_allclose(frame["ets"], ets.fit().forecast(10), rtol=1e-9)
        np.testing.assert_allclose(frame["theta"], ThetaModel(history, period=7).fit().forecast(10), rtol=1e-9)

    def test_each_series_is_fitted_with_its_own_calendars_season(self):
        try:
            from statsmodels.tsa.forecasting.theta import ThetaModel
            from statsmodels.tsa.holtwinters import ExponentialSmoothing
        except ImportError:
            self.skipTest("statsmodels is not installed")
        df = calendars_frame()
        frame = bt.backtest(df[df["unique_id"] != "co2"], Echo(), h=6)
        for name, season in CALENDAR_SEASONS.items():
            if name == "co2":  # 52 weeks fit as the single series above do; left out to keep the test short
                continue
            y = df.loc[df["unique_id"] == name, "y"].to_numpy()
            history = y[len(y) - 6 - SEQ_LEN:len(y) - 6]
            rows = frame[frame["unique_id"] == name]
            seasonal = {"seasonal": "add", "seasonal_periods": season} if season > 1 else {}
            ets = ExponentialSmoothing(history, trend="add", damped_trend=True, **seasonal).fit().forecast(6)
            theta = ThetaModel(history, period=season, deseasonalize=season > 1).fit().forecast(6)
            with self.subTest(name):
                np.testing.assert_allclose(rows["ets"], ets, rtol=1e-9)
                np.testing.assert_allclose(rows["theta"], theta, rtol=1e-9)

    def test_without_statsmodels_the_columns_are_left_out_with_a_note(self):
        df = long_frame({"a": 400})
        with mock.patch.dict(sys.modules, {"statsmodels": None, "statsmodels.tsa.holtwinters": None,
                                           "statsmodels.tsa.forecasting.theta": None}):
            with self.assertWarnsRegex(UserWarning, "statsmodels is not installed: the ets and theta columns"):
                frame = bt.backtest(df, Echo(), h=10)
        self.assertNotIn("ets", frame.columns)
        self.assertNotIn("theta", frame.columns)
        self.assertIn("seasonal_naive", frame.columns)


if __name__ == "__main__":
    unittest.main()
