"""Backtests: origins, the baselines against a direct computation, ETS and Theta, and scores."""

from __future__ import annotations

import importlib.util
import sys
import unittest
import warnings
from unittest import mock

import numpy as np
import pandas as pd

from morv_patchtst import backtesting as bt
from morv_patchtst import measures
from morv_patchtst.core.shapes import SEQ_LEN

try:
    import morv_patchtst as mp
    mp.Forecaster  # the engine, not only the package
    ENGINE = ""
except ImportError as e:
    ENGINE = f"the engine is not built: {e}"
STATSMODELS = importlib.util.find_spec("statsmodels") is not None


class Echo:
    """A forecaster whose forecast is the history's mean: enough to check the frame's layout."""

    def predict(self, x, h=96):
        return np.repeat(x.mean(axis=0, keepdims=True), h, axis=0).astype(np.float32)


def long_frame(lengths: dict[str, int], freq: str = "D", seed: int = 3) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    parts = []
    for name, length in lengths.items():
        ends = pd.Timestamp("2024-06-30") - pd.tseries.frequencies.to_offset(freq) * len(parts)
        ds = pd.date_range(end=ends, periods=length, freq=freq)
        y = 10 + 3 * np.sin(np.arange(length) * 2 * np.pi / 7) + rng.normal(0, 0.5, length)
        parts.append(pd.DataFrame({"unique_id": name, "ds": ds, "y": y}))
    return pd.concat(parts, ignore_index=True)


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


def naive2_by_statsmodels(x: np.ndarray, h: int, m: int) -> tuple[np.ndarray, bool]:
    """Naive2 written out from statsmodels' acf and seasonal_decompose, and whether x was taken as seasonal:
    the competition's 90 % test at lag m for m > 1 and 3 m values or more, the last value over its
    multiplicative seasonal index, times the last season's indices repeated; below 0 set to 0."""
    from statsmodels.tsa.seasonal import seasonal_decompose
    from statsmodels.tsa.stattools import acf

    seasonal = False
    if m > 1 and len(x) >= 3 * m:
        with np.errstate(invalid="ignore"):  # a constant history has no autocorrelation: not seasonal
            r = acf(x, nlags=m, fft=False)
        seasonal = abs(r[m]) > 1.645 * np.sqrt((1 + 2 * np.sum(r[1:m] ** 2)) / len(x))
    if not seasonal:
        return np.full(h, max(x[-1], 0.0)), False
    s = seasonal_decompose(x, model="multiplicative", period=m).seasonal
    return np.maximum(x[-1] / s[-1] * np.resize(s[-m:], h), 0.0), True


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
                    self.assertAlmostEqual(overall.loc[method, "owa"], (means["smape"] / base["smape"] +
                                                                        means["mase_m4"] / base["mase_m4"]) / 2)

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
