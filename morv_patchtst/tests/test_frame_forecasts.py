"""forecast_frame's forecasts: the windows it hands the forecaster, and the frames it returns for wide and
long series, their calendars and integer indexes, and missing values filled."""

from __future__ import annotations

import unittest

from morv_patchtst.tests.frames import (COLUMNS, MISSING, Recorder, coded_frame, coded_window, forecast_frame,
                                        long_frame, no_freq)

if MISSING is None:
    import numpy as np
    import pandas as pd


@unittest.skipIf(MISSING is not None, MISSING)
class WindowAndForecastTest(unittest.TestCase):
    def test_the_window_is_the_last_336_rows_in_column_order_as_float32(self) -> None:
        # (case, how the columns are stored)
        for case, dtypes in [
            ("float64", ["float64"] * 7),
            ("float32", ["float32"] * 7),  # one block, whose plain to_numpy would be a Fortran-ordered view
            ("mixed", ["int64", "float32", "int32", "Int64", "Float64", "uint16", "float64"]),
        ]:
            with self.subTest(case):
                df = coded_frame(400).astype(dict(zip(COLUMNS, dtypes)))
                seen = Recorder()
                forecast_frame(df, seen)
                self.assertEqual(len(seen.windows), 1)
                window = seen.windows[0]
                self.assertIsInstance(window, np.ndarray)
                self.assertEqual(window.dtype, np.float32)
                self.assertTrue(window.flags.c_contiguous)
                np.testing.assert_array_equal(window, coded_window(400), strict=True)
                self.assertEqual(seen.hs, [96])

    def test_h_steps_are_asked_for_and_come_back_under_the_first_h_timestamps(self) -> None:
        df = coded_frame(400)
        whole = forecast_frame(df, Recorder())
        for h in (1, 24, 96, np.int64(7)):
            with self.subTest(h=h):
                seen = Recorder()
                out = forecast_frame(df, seen, h=h)
                self.assertEqual(seen.hs, [h])
                pd.testing.assert_frame_equal(out, whole.iloc[:int(h)], check_freq=False)
                self.assertEqual(out.index.freq, whole.index.freq)

    def test_the_forecast_continues_the_index(self) -> None:
        # (case, the frame's index): naive or zoned, named or not, hourly or not
        for case, index in [
            ("hourly, named", pd.date_range("2016-07-01", periods=400, freq="H", name="date")),
            ("15 minutes, UTC, unnamed", pd.date_range("2020-02-28 12:00", periods=336, freq="15min", tz="UTC")),
            ("daily, no freq on the index", pd.DatetimeIndex(list(pd.date_range("2001-01-01", periods=350, freq="D")))),
            # The forecast crosses the end of summer time: 96 absolute hours, the clock's 02:00 comes twice.
            ("hourly, Berlin, across the change of clock",
             pd.date_range(end="2016-10-29 20:00", periods=340, freq="H", tz="Europe/Berlin", name="when")),
        ]:
            with self.subTest(case):
                df = coded_frame(len(index), index)
                seen = Recorder()
                out = forecast_frame(df, seen)
                step = index[-1] - index[-2]
                expected = pd.DatetimeIndex([index[-1] + k * step for k in range(1, 97)], name=index.name)
                pd.testing.assert_index_equal(out.index, expected, exact=True)
                self.assertEqual(out.index.tz, index.tz)
                self.assertEqual(out.index.freq, pd.tseries.frequencies.to_offset(step))
                self.assertEqual(list(out.columns), COLUMNS)
                self.assertTrue((out.dtypes == np.float32).all(), out.dtypes)
                want = coded_window(len(index))[-96:] + np.float32(0.25)
                np.testing.assert_array_equal(out.to_numpy(), want, strict=True)
                if index.tz is not None and str(index.tz) == "Europe/Berlin":
                    self.assertEqual(out.index.tz_localize(None).duplicated().sum(), 1)

    def test_rows_before_the_window_are_not_looked_at(self) -> None:
        def nan_first(df):
            df.iloc[0, 3] = np.nan
            return df

        def gap_before(df):
            return df.drop(df.index[30])

        def repeat_before(df):
            return pd.concat([df.iloc[:1], df])

        for fault in (nan_first, gap_before, repeat_before):
            with self.subTest(fault.__name__):
                df = fault(coded_frame(400))
                seen = Recorder()
                out = forecast_frame(df, seen)
                np.testing.assert_array_equal(seen.windows[0], coded_window(400))
                self.assertEqual(out.index[0], pd.Timestamp("2016-07-01") + pd.Timedelta(hours=400))

    def test_neither_the_frame_nor_the_forecast_shares_memory_with_the_forecaster(self) -> None:
        class Scribbler:
            """Overwrites the window it was given and, later, the forecast it returned."""

            def predict(self, x, h=96):
                self.window, self.forecast = x, np.ones((96, 7), dtype=np.float32)
                return self.forecast

        df = coded_frame(336).astype("float32")
        before = df.copy()
        scribbler = Scribbler()
        out = forecast_frame(df, scribbler)
        scribbler.window[:] = -1
        scribbler.forecast[:] = -1
        pd.testing.assert_frame_equal(df, before)
        self.assertTrue((out.to_numpy() == 1).all())

    def test_a_forecast_of_another_type_comes_back_as_float32(self) -> None:
        class Doubles:
            def predict(self, x, h=96):
                return np.full((96, 7), 0.1, dtype=np.float64)

        out = forecast_frame(coded_frame(336), Doubles())
        self.assertTrue((out.dtypes == np.float32).all(), out.dtypes)
        self.assertTrue((out.to_numpy() == np.float32(0.1)).all())


@unittest.skipIf(MISSING is not None, MISSING)
class CalendarTest(unittest.TestCase):
    def test_the_next_timestamps_follow_the_series_own_frequency(self) -> None:
        berlin = "Europe/Berlin"

        def zoned(*stamps):
            return pd.to_datetime(list(stamps), utc=True).tz_convert(berlin)

        # (case, the frame's index, freq=, the next timestamps written out, their freq)
        cases = [
            ("business days across a weekend", no_freq(pd.bdate_range(end="2024-03-08", periods=340, name="day")), None,
             pd.DatetimeIndex(["2024-03-11", "2024-03-12", "2024-03-13", "2024-03-14"], name="day"), "B"),
            ("month ends across February", no_freq(pd.date_range(end="2023-12-31", periods=340, freq="M")), None,
             pd.DatetimeIndex(["2024-01-31", "2024-02-29", "2024-03-31", "2024-04-30"]), "M"),
            ("month ends given as freq", no_freq(pd.date_range(end="2023-12-31", periods=340, freq="M")), "M",
             pd.DatetimeIndex(["2024-01-31", "2024-02-29"]), "M"),
            ("weeks ending on Wednesday", no_freq(pd.date_range(end="2024-02-28", periods=340, freq="W-WED")), None,
             pd.DatetimeIndex(["2024-03-06", "2024-03-13", "2024-03-20"]), "W-WED"),
            ("quarters, the index's own freq", pd.date_range(end="2023-09-30", periods=340, freq="Q-DEC"), None,
             pd.DatetimeIndex(["2023-12-31", "2024-03-31", "2024-06-30", "2024-09-30"]), "Q-DEC"),
            # Elapsed hours: the clock skips 02:00.
            ("hours in Berlin into summer time",
             no_freq(pd.date_range(end="2024-03-31 00:00", periods=340, freq="H", tz=berlin)), None,
             zoned("2024-03-31 01:00+01:00", "2024-03-31 03:00+02:00", "2024-03-31 04:00+02:00"), "H"),
            # Days keep the clock's midnight: the second is 25 hours after the first.
            ("days in Berlin out of summer time",
             no_freq(pd.date_range(end="2024-10-26", periods=340, freq="D", tz=berlin)),
             None, zoned("2024-10-27 00:00+02:00", "2024-10-28 00:00+01:00"), "D"),
            ("months as periods", pd.period_range(end="2023-11", periods=340, freq="M", name="month"), None,
             pd.PeriodIndex(["2023-12", "2024-01", "2024-02"], freq="M", name="month"), "M"),
            ("15 minutes given as freq", no_freq(pd.date_range(end="2024-01-01 23:45", periods=340, freq="15min")),
             "15min", pd.DatetimeIndex(["2024-01-02 00:00", "2024-01-02 00:15"]), "15min"),
        ]
        for case, index, freq, expected, name in cases:
            with self.subTest(case):
                df = coded_frame(index=index, columns=["x", "y", "z"])
                seen = Recorder()
                out = forecast_frame(df, seen, h=len(expected), freq=freq)
                pd.testing.assert_index_equal(out.index, expected, exact=True)
                self.assertEqual(out.index.freq, pd.tseries.frequencies.to_offset(name))
                np.testing.assert_array_equal(seen.windows[0], df.to_numpy(np.float32)[-336:])


@unittest.skipIf(MISSING is not None, MISSING)
class LongFrameTest(unittest.TestCase):
    def test_series_of_their_own_lengths_ends_and_calendars_go_in_one_call(self) -> None:
        parts_at = [
            pd.date_range(end="2024-01-05 10:00", periods=400, freq="H"),
            pd.bdate_range(end="2024-03-08", periods=336),
            pd.date_range(end="2023-12-31", periods=350, freq="M"),
        ]
        expected_ds = [  # in order of first appearance: the third series, then the first and second
            ["2024-01-31", "2024-02-29", "2024-03-31"],
            ["2024-01-05 11:00", "2024-01-05 12:00", "2024-01-05 13:00"],
            ["2024-03-11", "2024-03-12", "2024-03-13"],
        ]
        # (case, the three ids, the id, time and value columns)
        for case, ids, columns in [
            ("text ids", ["b", "a", "c"], ("unique_id", "ds", "y")),
            ("numbered ids, own column names", [20, 10, 30], ("store", "week", "units")),
        ]:
            with self.subTest(case):
                id_col, time_col, value_col = columns
                df = long_frame(list(zip(ids, parts_at)), *columns).assign(promo=1.5)
                df = pd.concat([df.iloc[[736]], df.drop(index=736)])  # the third series' first row goes first
                seen = Recorder()
                out = forecast_frame(df, seen, h=3, id_col=id_col, time_col=time_col, value_col=value_col)
                self.assertEqual(len(seen.windows), 1)
                firsts = [2000 + 14, 0 + 64, 1000 + 0]  # each series' value at its window's first row
                window = np.stack([np.arange(f, f + 336) for f in firsts], axis=1).astype(np.float32)
                np.testing.assert_array_equal(seen.windows[0], window, strict=True)
                self.assertEqual(list(out.columns), [id_col, time_col, "forecast"])
                self.assertEqual(out[id_col].tolist(), [ids[2]] * 3 + [ids[0]] * 3 + [ids[1]] * 3)
                self.assertEqual(out[id_col].dtype, df[id_col].dtype)
                stamps = pd.DatetimeIndex([t for part in expected_ds for t in part])
                np.testing.assert_array_equal(out[time_col].to_numpy(), stamps.to_numpy())
                forecast = np.concatenate([np.arange(f + 240, f + 243) for f in firsts]) + 0.25
                np.testing.assert_array_equal(out["forecast"].to_numpy(), forecast.astype(np.float32), strict=True)
                pd.testing.assert_index_equal(out.index, pd.RangeIndex(9))

    def test_periods_continue_by_one_per_series(self) -> None:
        df = long_frame([("p", pd.period_range(end="2023-11", periods=340, freq="M")),
                         ("q", pd.period_range(end="2024-02", periods=336, freq="M"))])
        out = forecast_frame(df, Recorder(), h=2)
        expected = pd.PeriodIndex(["2023-12", "2024-01", "2024-03", "2024-04"], freq="M")
        pd.testing.assert_index_equal(pd.PeriodIndex(out["ds"]), expected, check_names=False)


@unittest.skipIf(MISSING is not None, MISSING)
class IntegerIndexTest(unittest.TestCase):
    """Series indexed by integers have no calendar: regular when they rise by one step, continued by it."""

    def test_wide_frames_continue_their_integers(self) -> None:
        # (case, the frame's index, the next three)
        cases = [
            ("a RangeIndex", pd.RangeIndex(400), pd.RangeIndex(400, 403)),
            ("a named RangeIndex by 5 from -1000", pd.RangeIndex(-1000, 1000, 5, name="t"),
             pd.RangeIndex(1000, 1015, 5, name="t")),
            # Only the window must be regular: older rows step otherwise.
            ("integers by 2 after three irregular ones", pd.Index([0, 1, 5, *range(10, 10 + 2 * 397, 2)], name="n"),
             pd.Index([804, 806, 808], name="n")),
        ]
        for case, index, expected in cases:
            with self.subTest(case):
                df = coded_frame(index=index)
                seen = Recorder()
                out = forecast_frame(df, seen, h=3)
                pd.testing.assert_index_equal(out.index, expected, exact=True)
                np.testing.assert_array_equal(seen.windows[0], coded_window(len(index)), strict=True)
                np.testing.assert_array_equal(out.to_numpy(), coded_window(len(index))[-96:-93] + np.float32(0.25))

    def test_long_frames_of_integers_continue_each_series(self) -> None:
        # Series of their own steps and ends; a frame of series in rows keeps its RangeIndex.
        df = long_frame([("a", np.arange(400)), ("b", 50 + 7 * np.arange(336)), ("c", np.arange(-400, 0))])
        out = forecast_frame(df, Recorder(), h=2)
        self.assertEqual(out["ds"].tolist(), [400, 401, 50 + 7 * 336, 57 + 7 * 336, 0, 1])
        self.assertEqual(out["ds"].dtype, np.int64)
        self.assertEqual(out["unique_id"].tolist(), ["a", "a", "b", "b", "c", "c"])

    def test_the_largest_integers_are_not_passed(self) -> None:
        top = np.iinfo(np.int64).max
        df = coded_frame(index=pd.Index(np.arange(top - 399, top + 1, dtype=np.int64)))
        with self.assertRaises(ValueError) as caught:
            forecast_frame(df, Recorder(), h=1)
        self.assertIn(f"the 1 steps after {top} (by 1) pass the largest integer of an index", str(caught.exception))


@unittest.skipIf(MISSING is not None, MISSING)
class FillTest(unittest.TestCase):
    def test_missing_values_in_the_window_are_interpolated_in_time(self) -> None:
        def wide(index=None, dtype="float64", holes=()):
            df = coded_frame(400 if index is None else len(index), index).astype(dtype)
            for position, column in holes:
                df.iloc[position, column] = pd.NA if dtype == "Float64" else np.nan
            return df

        bdays = no_freq(pd.bdate_range(end="2024-03-08", periods=400))  # ends on a Friday
        window = coded_window(400)
        edges = window.copy()
        edges[0, 1], edges[-1, 1] = 650 + 1, 3980 + 1  # the nearest value, repeated
        monday = window.copy()
        monday[-5, 0] += 5  # Friday to Tuesday is 4 days: Monday lies 3/4 of the way, not halfway
        long = long_frame([("a", pd.date_range("2020-01-01", periods=350, freq="H"))])
        long.loc[[200, 201, 202], "y"] = np.nan
        # (case, frame, the window it must give)
        for case, df, expected in [
            ("a run of hours", wide(holes=[(300, 0), (301, 0), (302, 0), (350, 6)]), window),
            ("NA at both ends of the window", wide(dtype="Float64", holes=[(64, 1), (399, 1)]), edges),
            ("business days by elapsed time", wide(bdays, holes=[(395, 0)]), monday),
            ("periods", wide(pd.period_range("2000-01", periods=400, freq="M"), holes=[(100, 2), (101, 2)]), window),
            ("a series of a long frame", long, np.arange(14, 350, dtype=np.float32)[:, None]),
        ]:
            with self.subTest(case):
                seen = Recorder()
                forecast_frame(df, seen, fill="interpolate")
                np.testing.assert_array_equal(seen.windows[0], expected, strict=True)
                with self.assertRaisesRegex(ValueError, "values must be finite, found (NaN|a missing value)"):
                    forecast_frame(df, seen)


if __name__ == "__main__":
    unittest.main()
