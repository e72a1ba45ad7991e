"""forecast_frame: the windows it hands the forecaster, the frames it returns for wide and long
series and their calendars, the frames it refuses, and, once the engine is built, the real
network through it."""

from __future__ import annotations

import unittest
import warnings
from pathlib import Path

try:
    import numpy as np
    import pandas as pd
    MISSING = None
except ImportError as e:  # pragma: no cover - depends on the machine
    MISSING = f"needs numpy and pandas (Debian python3-numpy, python3-pandas): {e}"

REPO = Path(__file__).resolve().parents[2]
FIXTURES = REPO / "models" / "patchtst" / "tests" / "fixtures"


def load() -> "object | None":
    """The package with its engine, or None where the engine is not built (only an absent one falls back)."""
    import morv_patchtst
    try:
        morv_patchtst.Forecaster
    except ModuleNotFoundError as e:
        if e.name != "morv_patchtst._engine":
            raise
        return None
    return morv_patchtst


if MISSING is None:
    from morv_patchtst.frame import forecast_frame
    mp = load()
else:
    mp, forecast_frame = None, None
NO_ENGINE = "morv_patchtst's engine is not built: build it and run with PYTHONPATH=build/python"

# Not in the ETT files' order, so a frame whose columns were sorted or looked up by the usual names shows.
COLUMNS = ["OT", "HUFL", "LULL", "HULL", "MUFL", "LUFL", "MULL"]


def coded_frame(rows: int = 400, index: "pd.Index | None" = None, columns: list = COLUMNS) -> "pd.DataFrame":
    """Value row * 10 + column, exact in float32, hourly from 2016-07-01 unless index is given."""
    if index is None:
        index = pd.date_range("2016-07-01", periods=rows, freq="H", name="date")
    values = np.arange(len(index))[:, None] * 10.0 + np.arange(len(columns))[None, :]
    return pd.DataFrame(values, index=index, columns=columns)


def no_freq(index: "pd.DatetimeIndex") -> "pd.DatetimeIndex":
    """The same timestamps without a freq, so that the frequency has to be found from them."""
    return pd.DatetimeIndex(list(index), name=index.name)


def long_frame(parts: list, id_col: str = "unique_id", time_col: str = "ds", value_col: str = "y") -> "pd.DataFrame":
    """parts: (id, timestamps) per series, one after the other; series p holds 1000 * p + row, exact in float32."""
    return pd.concat([pd.DataFrame({id_col: name, time_col: stamps, value_col: 1000.0 * p + np.arange(len(stamps))})
                      for p, (name, stamps) in enumerate(parts)], ignore_index=True)


def coded_window(rows: int) -> "np.ndarray":
    """What coded_frame(rows)'s last 336 rows are as a window."""
    return (np.arange(rows - 336, rows)[:, None] * 10.0 + np.arange(7)[None, :]).astype(np.float32)


class Recorder:
    """Keeps every window and h it is given; forecasts the first h of the window's last 96 rows plus a quarter."""

    def __init__(self) -> None:
        self.windows: list = []
        self.hs: list = []

    def predict(self, x, h=96):
        self.windows.append(x)
        self.hs.append(h)
        return x[-96:][:h] + np.float32(0.25)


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
            ("days in Berlin out of summer time", no_freq(pd.date_range(end="2024-10-26", periods=340, freq="D", tz=berlin)),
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


@unittest.skipIf(MISSING is not None, MISSING)
class RefusedFramesTest(unittest.TestCase):
    def test_each_fault_is_named_with_what_was_expected_and_found(self) -> None:
        good = coded_frame(400)
        ts = [str(t) for t in good.index]  # ts[k] is position k's timestamp

        def with_value(position: int, column: str, value: object, dtype: str = "float64"):
            df = good.astype({column: dtype})
            df.iloc[position, COLUMNS.index(column)] = value
            return df

        def with_index(index):
            df = good.copy()
            df.index = index
            return df

        def stamps(*changes: tuple[int, str]):
            index = list(good.index)
            for position, stamp in changes:
                index[position] = pd.Timestamp(stamp)
            return pd.DatetimeIndex(index)

        class Wrong:
            def predict(self, x, h=96):
                return x[None, -96:]

        # (case, frame, forecaster or None for a Recorder, exception, fragments of the message)
        cases = [
            ("an array", good.to_numpy(), None, TypeError, ["DataFrame", "ndarray"]),
            ("a column", good["OT"], None, TypeError, ["DataFrame", "Series"]),
            ("no predict", good, object(), TypeError, ["predict", "object"]),
            ("dates as text", with_index(good.index.astype(str)), None, ValueError, ["DatetimeIndex", "found Index"]),
            ("durations", with_index(good.index - good.index[0]), None, ValueError,
             ["DatetimeIndex or PeriodIndex", "TimedeltaIndex", "'unique_id', 'ds' and 'y'"]),
            # Fewer than 336 rows are a short history, extended; fewer than 16 too few to forecast.
            ("15 rows", good.iloc[-15:], None, ValueError,
             ["the frame needs at least 16 rows, found 15: series 'OT', 'HUFL'", "and 'MULL' are too short",
              "a history needs at least 16 steps (one patch of the network's input)"]),
            ("no rows", good.iloc[:0], None, ValueError, ["at least 16 rows", "found 0"]),
            ("no columns", good.iloc[:, :0], None, ValueError, ["at least one value column", "found none"]),
            ("bool", good.astype({"LULL": bool}), None, ValueError, ["'LULL'", "real numbers", "bool"]),
            ("nullable bool", good.astype({"LULL": bool}).astype({"LULL": "boolean"}), None, ValueError, ["'LULL'", "boolean"]),
            ("text", with_value(5, "MUFL", "n/a", "object"), None, ValueError, ["'MUFL'", "object"]),
            ("complex", good.astype({"HULL": complex}), None, ValueError, ["'HULL'", "complex128"]),
            ("timestamps", good.assign(OT=good.index), None, ValueError, ["'OT'", "datetime64"]),
            ("dates in a column over positions", good.reset_index(), None, ValueError,
             ["'date'", "datetime64", "over its RangeIndex, every column of the frame is a series"]),
            ("positions that skip one", good.reset_index(drop=True).drop(index=200), None, ValueError,
             ["a step of 1 except from 199 (position 199) to 201 (position 200), 2 apart"]),
            ("positions running backwards", good.reset_index(drop=True).iloc[::-1], None, ValueError,
             ["strictly increasing", "335 (position 64) followed by 334 (position 65)"]),
            ("an hour missing", good.drop(good.index[200]), None, ValueError,
             ["constant step", "1:00:00", f"from {ts[199]} (position 199) to {ts[201]} (position 200)", "2:00:00 apart"]),
            # The gap on the window's first step is where it is, not the step the rest is measured against.
            ("a gap on the first step", good.drop(good.index[64]), None, ValueError,
             ["a step of 1:00:00", f"from {ts[63]} (position 63) to {ts[65]} (position 64)"]),
            ("a repeated timestamp", with_index(stamps((300, ts[299]))), None, ValueError,
             ["strictly increasing", f"{ts[299]} (position 299) followed by {ts[299]} (position 300)"]),
            ("running backwards", good.iloc[::-1], None, ValueError, ["strictly increasing", ts[335]]),
            ("a missing timestamp", with_index(stamps((380, "NaT"))), None, ValueError, ["NaT", "position 380"]),
            ("NaN", with_value(390, "MUFL", np.nan), None, ValueError, ["finite", "NaN", "'MUFL'", ts[390]]),
            ("infinity", with_value(64, "OT", -np.inf), None, ValueError, ["finite", "-inf", "'OT'", ts[64]]),
            ("too large for float32", with_value(399, "HUFL", 1e39), None, ValueError,
             ["finite", "1e+39", "float32", "'HUFL'", ts[399]]),
            ("NA", with_value(100, "LUFL", pd.NA, "Float64"), None, ValueError, ["NA", "'LUFL'", ts[100]]),
            ("a forecast of the wrong shape", good, Wrong(), ValueError, ["96 x 7", "(1, 96, 7)"]),
        ]
        for case, df, forecaster, error, fragments in cases:
            with self.subTest(case):
                seen = Recorder()
                with self.assertRaises(error) as caught, warnings.catch_warnings():
                    warnings.simplefilter("error")  # the error alone, no warning (an overflowing cast) before it
                    forecast_frame(df, seen if forecaster is None else forecaster)
                for fragment in fragments:
                    self.assertIn(fragment, str(caught.exception))
                self.assertEqual(seen.windows, [], "the forecaster ran on a refused frame")

    def test_long_frames_calendars_and_arguments_are_refused_by_name(self) -> None:
        hours = pd.date_range("2020-01-01", periods=400, freq="H")
        bdays = pd.bdate_range(end="2024-03-08", periods=350)
        months = pd.date_range(end="2023-12-31", periods=340, freq="M")
        good = long_frame([("a", hours), ("b", bdays), ("c", months)])  # rows 0-399, 400-749, 750-1089

        def changed(df, column: str, changes: dict):
            df = df.copy()
            for position, value in changes.items():
                df.iloc[position, df.columns.get_loc(column)] = value
            return df

        def lengths(*counts):
            return long_frame([(name, hours[:n]) for name, n in zip("abc", counts)])

        wide = coded_frame(400)
        ts = [str(t) for t in wide.index]
        saturday_first = coded_frame(index=pd.DatetimeIndex([pd.Timestamp("2024-03-09")] + list(
            pd.bdate_range("2024-03-11", periods=335))))

        class Wrong:
            def predict(self, x, h=96):
                return x[-h:, :2]

        # (case, frame, arguments, fragments of the message)
        cases = [
            ("one series too short", lengths(400, 15, 340), {},
             ["1 series has fewer than 16 rows: 'b' (15), as a history needs at least 16 steps (one patch"]),
            ("two series too short", lengths(12, 400, 3), {}, ["2 series have fewer than 16 rows: 'a' (12), 'c' (3)"]),
            ("a business day missing", good.drop(index=600), {},
             ["series 'b'", "one frequency, found 'B'", f"from {bdays[199]} (position 599) to {bdays[201]} "
              f"(position 600)", f"where {bdays[200]} was due"]),
            ("an hour missing", good.drop(index=300), {},
             ["series 'a'", "a step of 1:00:00", f"from {hours[299]} (position 299) to {hours[301]} (position 300)",
              "2:00:00 apart"]),
            ("a repeated month", changed(good, "ds", {1000: months[249]}), {},
             ["series 'c'", "strictly increasing", f"{months[249]} (position 999) followed by {months[249]} "
              "(position 1000)"]),
            ("NaN without fill", changed(good, "y", {1000: np.nan}), {},
             ["finite", "NaN", "series 'c'", f"at {months[250]} (position 1000)"]),
            ("infinity with fill", changed(good, "y", {390: np.inf}), {"fill": "interpolate"},
             ["finite", "inf", "series 'a'", f"at {hours[390]} (position 390)"]),
            ("nothing to interpolate from", changed(good, "y", dict.fromkeys(range(414, 750), np.nan)),
             {"fill": "interpolate"}, ["series 'b' has no value in its last 336 rows to interpolate from"]),
            ("a gap in time is not filled", wide.drop(wide.index[200]), {"fill": "interpolate"}, ["constant step"]),
            ("a series without an id", changed(good, "unique_id", {5: None}), {}, ["'unique_id'", "position 5"]),
            ("dates as text", good.astype({"ds": str}), {}, ["'ds'", "timestamps", "object"]),
            ("positions as floats", long_frame([("a", np.arange(400.0))]), {},
             ["'ds'", "timestamps (datetime64), periods or integers", "float64"]),
            ("integers that skip one", long_frame([("a", np.arange(400)), ("b", np.r_[0:100, 101:401] * 3)]), {},
             ["of series 'b'", "a step of 3 except from 297 (position 499) to 303 (position 500), 6 apart"]),
            ("freq for integers", wide.reset_index(drop=True), {"freq": "H"},
             ["freq='H' names a calendar, but the timestamps are integers"]),
            ("values as text", good.astype({"y": str}), {}, ["'y'", "real numbers", "object"]),
            ("no rows", good.iloc[:0], {}, ["no series", "no rows"]),
            ("no value column", good.drop(columns="y"), {},
             ["DatetimeIndex or PeriodIndex", "RangeIndex", "found no 'y'"]),
            ("other column names", good, {"id_col": "store", "value_col": "units"}, ["found no 'store', 'units'"]),
            ("a Saturday among business days", saturday_first, {},
             ["one frequency, found 'B'", "the first, 2024-03-09 00:00:00 (position 0), is not one of its timestamps"]),
            ("freq not followed", wide, {"freq": "D"},
             ["freq='D'", f"{ts[64]} (position 64) followed by {ts[65]} (position 65)", "where 2016-07-04 16:00:00 was due"]),
            ("freq unknown", wide, {"freq": "fortnightly"}, ["freq", "'fortnightly'"]),
            ("freq other than the periods'", wide.to_period("H"), {"freq": "D"}, ["freq='D'", "'H'"]),
            ("fill unknown", wide, {"fill": "linear"}, ["fill", "'interpolate'", "'linear'"]),
            ("a forecast of the wrong shape", good, {"forecaster": Wrong()}, ["96 x 3", "(96, 2)"]),
            *[(f"h={h!r}", wide, {"h": h}, ["h must be", "1 to 96", f"found {h!r}"])
              for h in (0, 97, -1, 2.5, True, "24", None)],
        ]
        for case, df, kwargs, fragments in cases:
            with self.subTest(case):
                seen = Recorder()
                kwargs = dict(kwargs)
                with self.assertRaises(ValueError) as caught, warnings.catch_warnings():
                    warnings.simplefilter("error")
                    forecast_frame(df, kwargs.pop("forecaster", seen), **kwargs)
                for fragment in fragments:
                    self.assertIn(fragment, str(caught.exception))
                self.assertEqual(seen.windows, [], "the forecaster ran on a refused frame")


@unittest.skipIf(MISSING is not None, MISSING)
@unittest.skipIf(mp is None, NO_ENGINE)
class BuiltNetworkTest(unittest.TestCase):
    def test_the_frame_forecast_is_the_networks_forecast_bit_for_bit(self) -> None:
        # Generated windows whose forecasts by the ETTh1 program are committed.
        windows = np.fromfile(FIXTURES / "windows.f32", dtype="<f4").reshape(6, 336, 7)
        program = np.fromfile(FIXTURES / "etth1.program.f32", dtype="<f4").reshape(6, 96, 7)
        forecaster = mp.Forecaster("ETTh1", threads=2)
        for w in (0, 3, 5):
            with self.subTest(window=w):
                # Forty older rows from another window go first: the forecast must not see them.
                values = np.concatenate([windows[(w + 1) % 6, :40], windows[w]])
                df = pd.DataFrame(values, columns=["HUFL", "HULL", "MUFL", "MULL", "LUFL", "LULL", "OT"],
                                  index=pd.date_range("2017-01-01", periods=len(values), freq="H", name="date"))
                out = forecast_frame(df, forecaster).to_numpy()
                direct = forecaster.predict(np.ascontiguousarray(windows[w]))
                self.assertEqual(out.dtype, np.float32)
                np.testing.assert_array_equal(out.view(np.uint32), direct.view(np.uint32))
                np.testing.assert_array_equal(out.view(np.uint32), program[w].view(np.uint32))

    def test_by_default_every_step_the_network_was_trained_for(self) -> None:
        import tempfile

        from morv_patchtst.backtesting import backtest
        from morv_patchtst.core import network_file

        block = np.fromfile(REPO / "models" / "patchtst" / "params" / "etth1.bin", dtype="<f4")
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "net.bin"
            path.write_bytes(network_file.network_bytes(network_file.Network([block], 24)))
            short = mp.Forecaster.from_params(str(path))
            df = pd.DataFrame({"a": np.sin(np.arange(400) / 3.8) + 5},
                              index=pd.date_range("2020-01-01", periods=400, freq="H"))
            full = forecast_frame(df, mp.Forecaster("ETTh1"))
            out = forecast_frame(df, short)
            self.assertEqual((len(full), len(out)), (96, 24))
            np.testing.assert_array_equal(out.to_numpy().view(np.uint32), full.to_numpy()[:24].view(np.uint32))
            self.assertEqual(len(backtest(df[:-24], short, classical_methods=False)), 24)
            with self.assertRaisesRegex(ValueError, "24"):
                forecast_frame(df, short, h=25)


@unittest.skipIf(MISSING is not None, MISSING)
@unittest.skipIf(mp is None, NO_ENGINE)
class SeriesOnTheirOwnTest(unittest.TestCase):
    """Through the real network: any number of series, in any order, each forecast as if alone."""

    @classmethod
    def setUpClass(cls) -> None:
        windows = np.fromfile(FIXTURES / "windows.f32", dtype="<f4").reshape(6, 336, 7)
        cls.series = windows.transpose(0, 2, 1).reshape(42, 336)  # 42 generated series of 336 steps
        cls.forecaster = mp.Forecaster("ETTh1", threads=2)

    def wide(self, k: int) -> "pd.DataFrame":
        """k columns, each 40 older rows of another series before its own window."""
        values = np.stack([np.concatenate([self.series[(j + 13) % 42, :40], self.series[j]]) for j in range(k)], axis=1)
        return pd.DataFrame(values, columns=[f"s{j}" for j in range(k)],
                            index=pd.date_range("2017-01-01", periods=376, freq="H", name="date"))

    def assert_same_bits(self, got, want) -> None:
        got, want = np.ascontiguousarray(got), np.ascontiguousarray(want)
        self.assertEqual(got.dtype, np.float32)
        np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))

    def test_any_number_of_columns_is_the_networks_forecast_bit_for_bit(self) -> None:
        for k, h in [(1, 96), (4, 96), (12, 96), (12, 1), (4, 24)]:
            with self.subTest(columns=k, h=h):
                out = forecast_frame(self.wide(k), self.forecaster, h=h)
                self.assertEqual(out.shape, (h, k))
                self.assert_same_bits(out.to_numpy(), self.forecaster.predict(np.ascontiguousarray(self.series[:k].T), h=h))

    def test_permuted_columns_give_the_permuted_forecasts(self) -> None:
        df = self.wide(12)
        whole = forecast_frame(df, self.forecaster)
        # Each order moves series to other places in the network's packs of seven.
        for case, order in [("reversed", list(range(11, -1, -1))), ("turned by five", [(j + 5) % 12 for j in range(12)]),
                            ("shuffled", list(np.random.default_rng(7).permutation(12)))]:
            with self.subTest(case):
                columns = [df.columns[j] for j in order]
                out = forecast_frame(df[columns], self.forecaster)
                self.assertEqual(list(out.columns), columns)
                self.assert_same_bits(out.to_numpy(), whole[columns].to_numpy())

    def test_each_series_of_a_long_frame_is_forecast_as_if_alone(self) -> None:
        older = [0, 7, 40, 13, 25]  # rows before each window: lengths 336 to 376
        ends = pd.date_range("2018-03-01", periods=5, freq="7H")
        parts = [pd.DataFrame({"unique_id": f"s{j}", "y": np.concatenate([self.series[41 - j, :n], self.series[j]]),
                               "ds": pd.date_range(end=ends[j], periods=336 + n, freq="H")})
                 for j, n in enumerate(older)]
        df = pd.concat(parts, ignore_index=True)
        for h in (96, 24):
            with self.subTest(h=h):
                out = forecast_frame(df, self.forecaster, h=h)
                for j in range(5):
                    rows = out[out["unique_id"] == f"s{j}"]
                    self.assertEqual(rows["ds"].iloc[0], ends[j] + pd.Timedelta(hours=1))
                    self.assert_same_bits(rows["forecast"].to_numpy(),
                                          self.forecaster.predict(np.ascontiguousarray(self.series[j]), h=h))


if __name__ == "__main__":
    unittest.main()
