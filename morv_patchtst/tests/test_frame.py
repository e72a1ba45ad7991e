"""forecast_frame: the window it hands the forecaster, the frame it returns, the frames it refuses,
and, once the module is built, the real network through it."""

from __future__ import annotations

import importlib.util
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


def load() -> tuple[object, object]:
    """The built module and its forecast_frame, or (None, forecast_frame of the source file) before it is built.

    Only a module that is absent falls back: one that is there but fails to import is a fault.
    """
    try:
        import morv_patchtst
    except ModuleNotFoundError as e:
        if e.name != "morv_patchtst":
            raise
        spec = importlib.util.spec_from_file_location(
            "morv_patchtst_frame", REPO / "bindings" / "python" / "morv_patchtst" / "frame.py")
        frame = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(frame)
        return None, frame.forecast_frame
    return morv_patchtst, morv_patchtst.forecast_frame


mp, forecast_frame = load() if MISSING is None else (None, None)

# Not in the ETT files' order, so a frame whose columns were sorted or looked up by the usual names shows.
COLUMNS = ["OT", "HUFL", "LULL", "HULL", "MUFL", "LUFL", "MULL"]


def coded_frame(rows: int = 400, index: "pd.DatetimeIndex | None" = None) -> "pd.DataFrame":
    """Value row * 10 + column, exact in float32, hourly from 2016-07-01 unless index is given."""
    if index is None:
        index = pd.date_range("2016-07-01", periods=rows, freq="H", name="date")
    values = np.arange(rows)[:, None] * 10.0 + np.arange(7)[None, :]
    return pd.DataFrame(values, index=index, columns=COLUMNS)


def coded_window(rows: int) -> "np.ndarray":
    """What coded_frame(rows)'s last 336 rows are as a window."""
    return (np.arange(rows - 336, rows)[:, None] * 10.0 + np.arange(7)[None, :]).astype(np.float32)


class Recorder:
    """Keeps every window it is given; forecasts the window's last 96 rows plus a quarter."""

    def __init__(self) -> None:
        self.windows: list = []

    def predict(self, x):
        self.windows.append(x)
        return x[-96:] + np.float32(0.25)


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

            def predict(self, x):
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
            def predict(self, x):
                return np.full((96, 7), 0.1, dtype=np.float64)

        out = forecast_frame(coded_frame(336), Doubles())
        self.assertTrue((out.dtypes == np.float32).all(), out.dtypes)
        self.assertTrue((out.to_numpy() == np.float32(0.1)).all())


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
            def predict(self, x):
                return x[None, -96:]

        # (case, frame, forecaster or None for a Recorder, exception, fragments of the message)
        cases = [
            ("an array", good.to_numpy(), None, TypeError, ["DataFrame", "ndarray"]),
            ("a column", good["OT"], None, TypeError, ["DataFrame", "Series"]),
            ("no predict", good, object(), TypeError, ["predict", "object"]),
            ("positions as the index", good.reset_index(drop=True), None, ValueError, ["DatetimeIndex", "RangeIndex"]),
            ("dates as text", with_index(good.index.astype(str)), None, ValueError, ["DatetimeIndex", "found Index"]),
            ("periods", good.to_period("H"), None, ValueError, ["DatetimeIndex", "PeriodIndex"]),
            ("335 rows", good.iloc[-335:], None, ValueError, ["at least 336 rows", "found 335"]),
            ("no rows", good.iloc[:0], None, ValueError, ["at least 336 rows", "found 0"]),
            ("6 columns", good.drop(columns="MULL"), None, ValueError, ["exactly 7", "found 6"]),
            ("8 columns", good.assign(extra=1.0), None, ValueError, ["exactly 7", "found 8", "'extra'"]),
            ("bool", good.astype({"LULL": bool}), None, ValueError, ["'LULL'", "real numbers", "bool"]),
            ("nullable bool", good.astype({"LULL": bool}).astype({"LULL": "boolean"}), None, ValueError, ["'LULL'", "boolean"]),
            ("text", with_value(5, "MUFL", "n/a", "object"), None, ValueError, ["'MUFL'", "object"]),
            ("complex", good.astype({"HULL": complex}), None, ValueError, ["'HULL'", "complex128"]),
            ("timestamps", good.assign(OT=good.index), None, ValueError, ["'OT'", "datetime64"]),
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


@unittest.skipIf(MISSING is not None, MISSING)
@unittest.skipIf(mp is None, "morv_patchtst is not built: build it and run with PYTHONPATH=build/python")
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


if __name__ == "__main__":
    unittest.main()
