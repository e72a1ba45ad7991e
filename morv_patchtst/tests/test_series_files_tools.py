"""Series files of any shape through make_windows and forecast_csv: integer indexes, wide and long CSVs,
the engine on K series, and the ETT files."""

from __future__ import annotations

import csv as csvlib
import json
import os
import unittest
from pathlib import Path

import numpy as np

from morv_patchtst.core.errors import ToolError
from morv_patchtst.series import calendar, files
from morv_patchtst.tests.fixtures import ToolTest, run_tool
from morv_patchtst.tests.series_texts import daily, long_text, wide_text

ETT_DIR = Path(os.environ.get("MORV_ETT_DIR", "/work/shared/data"))


def read_csv(path: Path) -> list[list[str]]:
    with open(path, newline="") as f:
        return list(csvlib.reader(f))


class IntegerIndexTest(ToolTest):
    """A date column of plain integers is a series without a calendar: regular by one constant step,
    continued by it, with no season."""

    def read(self, text: str, **fmt) -> files.Series:
        path = self.dir / "s.csv"
        path.write_text(text)
        return files.read_series(str(path), files.SeriesFormat(**fmt))

    def test_integers_index_the_rows(self) -> None:
        # (case, date texts, step, the next two timestamps)
        cases = [
            ("from 0 by 1", [str(i) for i in range(10)], 1, ["10", "11"]),
            ("negative, by 3", ["-6", "-3", "0", "3"], 3, ["6", "9"]),
            ("signs as written", ["+1", "+2", "+3"], 1, ["4", "5"]),
            ("four digits, then five: integers all", ["9998", "9999", "10000"], 1, ["10001", "10002"]),
            # Four-digit numbers alone are years where they follow a calendar of years, else integers.
            ("four digits by 2 before the years pandas holds", ["1000", "1002", "1004", "1006", "1008"], 2,
             ["1010", "1012"]),
            ("zero-padded from 0000, no year", ["0000", "0001", "0002"], 1, ["0003", "0004"]),
            ("zero-padded past four digits", ["00098", "00099"], 1, ["00100", "00101"]),
            ("one row: a step of 1", ["7"], 1, ["8", "9"]),
        ]
        for name, dates, step, future in cases:
            with self.subTest(name):
                s = self.read(wide_text(dates, 2))
                self.assertEqual(s.dates, dates)
                self.assertEqual(s.times, [int(d) for d in dates])
                self.assertEqual((s.freq, s.step), (calendar.IntegerIndex(step), None))
                self.assertEqual(files.describe_freq(s), f"integers by {step}")
                self.assertEqual(files.future_dates(s, 2), future)
        # Four-digit numbers alone are years, as before.
        self.assertEqual(self.read(wide_text(["1990", "1991", "1992"], 1)).freq.freqstr, "AS-JAN")
        # Missing values are interpolated by position, the integers being evenly spaced.
        s = self.read("t,x\n10,0\n20,\n30,\n40,3\n", fill="interpolate")
        np.testing.assert_array_equal(s.values[:, 0], [0, 1, 2, 3])
        # A long CSV's series each keep their own step and end.
        path = self.dir / "long.csv"
        path.write_text(long_text({"a": [str(i) for i in range(5)], "b": [str(100 + 10 * i) for i in range(3)]}))
        found = files.read_series_list(str(path), files.SeriesFormat(long=("unique_id", "ds", "y")))
        self.assertEqual([files.future_dates(s, 2) for s in found], [["5", "6"], ["130", "140"]])

    def test_a_break_or_a_mixture_is_refused_at_the_first(self) -> None:
        ints = [str(i) for i in range(1, 9)]
        # (case, date texts, format, message after the path)
        cases = [
            ("an integer skipped", ints[:3] + ints[4:], {},
             "line 5: 5 follows 3 (line 4), expected 4: a step of 1 as between lines 2 and 3"),
            ("an integer repeated", ints[:3] + ints[2:], {},
             "line 5: 3 follows 3 (line 4), expected 4: a step of 1 as between lines 2 and 3"),
            ("the first step the odd one", ["0"] + ints[1:], {},
             "line 3: 2 follows 0 (line 2), expected 1: a step of 1 as between lines 3 and 4"),
            ("decreasing", ints[::-1], {}, "line 3: 7 follows 8 (line 2); the dates must increase"),
            ("a date among integers", ints[:2] + ["2020-01-03"], {},
             "line 4: date '2020-01-03' is not an integer, unlike the dates before it (line 2: '1'); a date column "
             "holds dates or integers, not both"),
            ("a fraction among integers", ints[:4] + ["4.5"], {}, "line 6: date '4.5' is not an integer"),
            ("an integer among dates", daily("2020-01-01", 2) + ["3"], {},
             "line 4: date '3' is not a valid date of the form YYYY-MM-DD HH:MM:SS or another ISO 8601 form "
             "(YYYY-MM-DD, YYYY-MM, YYYY-MM-DDTHH:MM+01:00, ...) (integers index the rows only where every date is "
             "one)"),
            ("a calendar given", ints, {"freq": "D"},
             "line 2: --freq D names a calendar, but the dates are integers (1), which follow none"),
        ]
        for name, dates, fmt, message in cases:
            with self.subTest(name):
                with self.assertRaises(ToolError) as caught:
                    self.read(wide_text(dates, 2), **fmt)
                self.assertTrue(str(caught.exception).startswith(f"{self.dir / 's.csv'}: {message}"),
                                caught.exception)
        path = self.dir / "long.csv"
        path.write_text(long_text({"a": ints, "b": ints[:2] + ints[3:]}))
        with self.assertRaises(ToolError) as caught:
            files.read_series_list(str(path), files.SeriesFormat(long=("unique_id", "ds", "y")))
        self.assertEqual(str(caught.exception), f"{path}: line 12: 4 follows 2 (line 11) in series 'b', expected 3: "
                                                "a step of 1 as between lines 10 and 11")
        # A value fault on an earlier line than the break is the one reported, as with dates.
        with self.assertRaises(ToolError) as caught:
            self.read(wide_text(ints[:5] + ints[6:], 1).replace("\n2,10.0\n", "\n2,x\n"))
        self.assertIn("line 3: value 'x' in column s0 is not a decimal number", str(caught.exception))

    def test_integers_through_the_tools(self) -> None:
        # 800 rows indexed 1000, 1002, ...: split 60/20/20, the record's calendar, forecasts under the next
        # integers, the seasonal naive forecast of season 1, and the record's digest of the integers.
        csv = self.dir / "s.csv"
        dates = [str(1000 + 2 * r) for r in range(800)]
        csv.write_text(wide_text(dates, 2, value=lambda r, c: (r % 5) * (c + 1) + r / 8))
        windows, truth = self.dir / "w.f32", self.dir / "t.f32"
        result = run_tool("make_windows", "--csv", csv, "--split", "test", "--windows", windows, "--truth", truth)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("65 windows of 2 variables for test split (forecast rows 640:800)", result.stderr)
        record = f"{windows}.split.json"
        self.assertEqual(json.loads(Path(record).read_text())["freq"], "integers by 2")
        forecast, values = ToolsTest.forecasts(self, 65, 2)
        out = self.dir / "out.csv"
        result = run_tool("forecast_csv", "--forecast", forecast, "--split-record", record, "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = read_csv(out)
        # Window 0 forecasts rows 640..735; window 64 rows 704..799, the last of them the CSV's.
        self.assertEqual([lines[1][1], lines[96][1], lines[64 * 96 + 96][1]], ["2280", "2470", "2598"])
        result = run_tool("evaluate", "--forecast", truth, "--truth", truth, "--windows", windows, "--split-record",
                          record, "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        s = json.loads(result.stdout)
        self.assertEqual((s["baselines"]["seasonal_naive"]["season"], s["mase_m4_season"]), (1, 1))
        self.assertEqual(s["baselines"]["seasonal_naive"]["mse"], s["baselines"]["last_value"]["mse"])
        self.assertEqual(s["mse"], 0.0)

        result = run_tool("make_windows", "--csv", csv, "--last", 1, "--windows", windows)
        self.assertEqual(result.returncode, 0, result.stderr)
        forecast, _ = ToolsTest.forecasts(self, 1, 2)
        result = run_tool("forecast_csv", "--forecast", forecast, "--split-record", record, "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([line[1] for line in read_csv(out)[1:]], [str(2600 + 2 * t) for t in range(96)])

        # (case, the CSV's last date, its last values changed, the fault)
        for name, last, changed, fault in [
            ("a break", "2599", False, "line 801: 2599 follows 2596 (line 800), expected 2598: a step of 2 as between "
                                       "lines 2 and 3"),
            ("the same integers, another value", "2598", True, f"{csv} has changed since {record} was made from it"),
        ]:
            with self.subTest(name):
                csv.write_text(wide_text(dates[:-1] + [last], 2,
                                         value=lambda r, c: (r % 5) * (c + 1) + r / 8 + (changed and r == 799)))
                before = self.snapshot()
                result = run_tool("forecast_csv", "--forecast", forecast, "--split-record", record, "--out", out)
                self.assertFailsCleanly(result, fault, before)


class ToolsTest(ToolTest):
    def forecasts(self, n: int, k: int) -> tuple[Path, np.ndarray]:
        values = (np.arange(n)[:, None, None] * 100000 + np.arange(96)[None, :, None] * 100
                  + np.arange(k)[None, None, :] + 0.5).astype("<f4")
        path = self.dir / "f.f32"
        values.tofile(path)
        return path, values

    def test_k_1_and_12_through_make_windows_and_forecast_csv(self) -> None:
        b_days = [str(d) for d in np.busday_offset("2022-01-03", np.arange(500), roll="forward")]
        for k in (1, 12):
            with self.subTest(k=k):
                csv = self.dir / f"k{k}.csv"
                csv.write_text(wide_text(b_days, k))
                windows = self.dir / f"w{k}.f32"
                result = run_tool("make_windows", "--csv", csv, "--last", 2, "--windows", windows)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"2 windows of {k} variable", result.stderr)
                w = np.fromfile(windows, dtype="<f4").reshape(2, 336, k)
                np.testing.assert_array_equal(w[1], np.arange(500 - 336, 500)[:, None] * 10 + np.arange(k))
                np.testing.assert_array_equal(w[0], np.arange(500 - 337, 499)[:, None] * 10 + np.arange(k))

                forecast, values = self.forecasts(2, k)
                out = self.dir / f"out{k}.csv"
                result = run_tool("forecast_csv", "--forecast", forecast, "--csv", csv, "--last", 2, "--out", out)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = read_csv(out)
                self.assertEqual(lines[0], ["window", "date", *(f"s{c}" for c in range(k))])
                # 500 business days from Monday 2022-01-03 are 100 weeks: window 1 forecasts from Monday 2023-12-04.
                self.assertEqual(lines[0 * 96 + 1][1], b_days[-1])  # window 0 step 0 is still known
                self.assertEqual([lines[1 + 96 + t][1] for t in range(3)], ["2023-12-04", "2023-12-05", "2023-12-06"])
                np.testing.assert_array_equal(np.array(lines[96 + 96][2:], dtype=np.float32), values[1, 95])

                # Forecasts of another K are refused with the K the CSV gives.
                self.forecasts(2, k + 1)
                before = self.snapshot()
                result = run_tool("forecast_csv", "--forecast", forecast, "--csv", csv, "--last", 2, "--out", out)
                # (K = 1 reads any file of whole steps: then the window count tells.)
                self.assertFailsCleanly(result, f"(96 x {k} float32 values per window)" if k > 1 else
                                        "holds 4 forecasts but last 2 windows", before)

    def test_a_long_csv_through_the_tools(self) -> None:
        a, b = daily("2020-01-01", 400), daily("2020-02-01", 380)
        csv = self.dir / "long.csv"
        csv.write_text(long_text({"a": a, "b": b}, header="id,when,load"))
        long = ["--long", "id,when,load"]
        windows = self.dir / "w.f32"
        result = run_tool("make_windows", "--csv", csv, *long, "--last", 1, "--windows", windows)
        self.assertEqual(result.returncode, 0, result.stderr)
        w = np.fromfile(windows, dtype="<f4").reshape(1, 336, 2)
        np.testing.assert_array_equal(w[0, :, 0], np.arange(400 - 336, 400))  # each series' own newest rows
        np.testing.assert_array_equal(w[0, :, 1], 1000 + np.arange(380 - 336, 380))

        before = self.snapshot()
        result = run_tool("make_windows", "--csv", csv, *long, "--rows", "336:380", "--windows", self.dir / "x.f32")
        self.assertFailsCleanly(result, "series 'b' has 2020-02-01 (line 402) where series 'a' has 2020-01-01 "
                                        "(line 2); --split and --rows need series that share their timestamps", before)

        forecast, values = self.forecasts(1, 2)
        out = self.dir / "out.csv"
        result = run_tool("forecast_csv", "--forecast", forecast, "--csv", csv, *long, "--last", 1, "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = read_csv(out)
        self.assertEqual(lines[0], ["window", "id", "when", "load"])
        self.assertEqual(len(lines), 1 + 2 * 96)
        # a ends 2021-02-03 (day 400 from 2020-01-01), b on 2021-02-14.
        self.assertEqual(lines[1][:3], ["0", "a", "2021-02-04"])
        self.assertEqual(lines[97][:3], ["0", "b", "2021-02-15"])
        self.assertEqual(np.float32(lines[97 + 95][3]), values[0, 95, 1])

        before = self.snapshot()
        result = run_tool("forecast_csv", "--forecast", forecast, "--csv", csv, *long, "--last", 1,
                          "--layout", "wide", "--out", self.dir / "wide.csv")
        self.assertFailsCleanly(result, "--layout wide: series 'b' forecasts 2021-02-15 where series 'a' forecasts "
                                        "2021-02-04 (window 0, step 0)", before)

    def test_a_long_csv_s_newest_windows_get_their_record(self) -> None:
        # An older record beside the windows file (of another CSV) is replaced, and the new one gives
        # forecast_csv each series' own next dates, as the options that made the windows give them.
        a, b = daily("2020-01-01", 400), daily("2020-02-01", 380)
        csv = self.dir / "long.csv"
        csv.write_text(long_text({"a": a, "b": b}, header="id,when,load"))
        (self.dir / "wide.csv").write_text(wide_text(daily("2019-01-01", 400), 2))
        windows = self.dir / "w.f32"
        for made in (["--csv", self.dir / "wide.csv"], ["--csv", csv, "--long", "id,when,load"]):
            self.assertEqual(run_tool("make_windows", *made, "--last", 1, "--windows", windows).returncode, 0)
        forecast, _ = self.forecasts(1, 2)
        record = f"{windows}.split.json"
        by_record, by_options = self.dir / "r.csv", self.dir / "o.csv"
        for args, out in ((["--split-record", record], by_record),
                          (["--csv", csv, "--long", "id,when,load", "--last", 1], by_options)):
            result = run_tool("forecast_csv", "--forecast", forecast, *args, "--out", out)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(by_record.read_text(), by_options.read_text())
        self.assertEqual([line[:3] for line in read_csv(by_record)[1::96]], [["0", "a", "2021-02-04"],
                                                                             ["0", "b", "2021-02-15"]])

        csv.write_text(long_text({"a": a, "b": b}, value=lambda k, r: k * 1000 + r + (r == 379) * 0.5,
                                 header="id,when,load"))
        before = self.snapshot()
        result = run_tool("forecast_csv", "--forecast", forecast, "--split-record", record, "--out", by_record)
        self.assertFailsCleanly(result, f"{csv} has changed since {record} was made from it", before)

    def test_a_wide_csv_in_long_layout_with_bounds(self) -> None:
        months = [f"{1990 + m // 12}-{m % 12 + 1:02d}" for m in range(400)]
        csv = self.dir / "m.csv"
        csv.write_text(wide_text(months, 2, names=["co2", "temp"]))
        forecast, values = self.forecasts(1, 2)
        (values - 1).tofile(self.dir / "lo.f32")
        (values + 1).tofile(self.dir / "hi.f32")
        out = self.dir / "out.csv"
        result = run_tool("forecast_csv", "--forecast", forecast, "--csv", csv, "--last", 1, "--layout", "long",
                          "--lower", self.dir / "lo.f32", "--upper", self.dir / "hi.f32", "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = read_csv(out)
        self.assertEqual(lines[0], ["window", "unique_id", "ds", "y", "y lower", "y upper"])
        # The last month is 2023-04 (month 399 from 1990-01); the file's YYYY-MM shape is kept.
        self.assertEqual(lines[1][:3], ["0", "co2", "2023-05"])
        self.assertEqual(lines[96 + 96][:3], ["0", "temp", "2031-04"])
        np.testing.assert_array_equal(np.array(lines[96 + 96][3:], dtype=np.float32),
                                      [values[0, 95, 1], values[0, 95, 1] - 1, values[0, 95, 1] + 1])

    def test_the_engine_forecasts_k_series(self) -> None:
        try:
            import morv_patchtst
            forecaster = morv_patchtst.Forecaster("ETTh1")
        except Exception as e:  # the engine is not built here
            self.skipTest(f"no engine: {e}")
        days = daily("2019-01-01", 400)
        csv = self.dir / "s.csv"
        csv.write_text(wide_text(days, 3, value=lambda r, c: round(float(np.sin(r / 7 + c) * 10 + c), 3)))
        windows = self.dir / "w.f32"
        self.assertEqual(run_tool("make_windows", "--csv", csv, "--last", 2, "--windows", windows).returncode, 0)
        batch = np.fromfile(windows, dtype="<f4").reshape(2, 336, 3)
        forecast = forecaster.predict(batch)
        self.assertEqual(forecast.shape, (2, 96, 3))
        forecast.astype("<f4").tofile(self.dir / "f.f32")
        out = self.dir / "out.csv"
        result = run_tool("forecast_csv", "--forecast", self.dir / "f.f32", "--csv", csv, "--last", 2, "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = read_csv(out)
        self.assertEqual(lines[96 + 96][1], "2020-05-10")  # 96 days after 2020-02-04, the last (leap year)
        np.testing.assert_array_equal(np.array([row[2:] for row in lines[97:]], dtype=np.float32), forecast[1])
        self.assertTrue(np.isfinite(forecast).all())


@unittest.skipUnless((ETT_DIR / "ETTh1.csv").exists(), "the ETT data is not here")
class EttFilesTest(ToolTest):
    def test_windows_are_the_files_float32_rows_and_dates_its_texts(self) -> None:
        path = ETT_DIR / "ETTh1.csv"
        with open(path, newline="") as f:
            rows = list(csvlib.reader(f))[1:]
        expected = np.array([[float(v) for v in r[1:]] for r in rows], dtype=np.float32)
        s = files.read_series(str(path))
        self.assertEqual(s.dates, [r[0] for r in rows])
        np.testing.assert_array_equal(s.values, expected)
        self.assertEqual(files.future_dates(s, 2), ["2018-06-26 20:00:00", "2018-06-26 21:00:00"])

        windows, truth = self.dir / "w.f32", self.dir / "t.f32"
        result = run_tool("make_windows", "--csv", path, "--rows", "400:500", "--windows", windows, "--truth", truth)
        self.assertEqual(result.returncode, 0, result.stderr)
        np.testing.assert_array_equal(np.fromfile(windows, "<f4").reshape(5, 336, 7),
                                      np.stack([expected[64 + w:400 + w] for w in range(5)]))
        np.testing.assert_array_equal(np.fromfile(truth, "<f4").reshape(5, 96, 7),
                                      np.stack([expected[400 + w:496 + w] for w in range(5)]))
        out = self.dir / "out.csv"
        result = run_tool("forecast_csv", "--forecast", truth, "--csv", path, "--rows", "400:500", "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = read_csv(out)
        self.assertEqual(lines[0], ["window", "date", "HUFL", "HULL", "MUFL", "MULL", "LUFL", "LULL", "OT"])
        self.assertEqual([row[1] for row in lines[1:97]], [r[0] for r in rows[400:496]])
        np.testing.assert_array_equal(np.array([row[2:] for row in lines[1:97]], dtype=np.float32), expected[400:496])


if __name__ == "__main__":
    unittest.main()
