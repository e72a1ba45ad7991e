"""forecast_frame's refusals: each fault of a frame, a long frame, a calendar or an argument named with
what was expected and found."""

from __future__ import annotations

import unittest
import warnings

from morv_patchtst.tests.frames import COLUMNS, MISSING, Recorder, coded_frame, forecast_frame, long_frame

if MISSING is None:
    import numpy as np
    import pandas as pd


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
            ("nullable bool", good.astype({"LULL": bool}).astype({"LULL": "boolean"}), None, ValueError,
             ["'LULL'", "boolean"]),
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
             ["constant step", "1:00:00", f"from {ts[199]} (position 199) to {ts[201]} (position 200)",
              "2:00:00 apart"]),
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
             ["freq='D'", f"{ts[64]} (position 64) followed by {ts[65]} (position 65)",
              "where 2016-07-04 16:00:00 was due"]),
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


if __name__ == "__main__":
    unittest.main()
