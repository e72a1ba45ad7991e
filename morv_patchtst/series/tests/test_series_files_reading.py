"""Series files of any shape as read: wide CSVs on any regular calendar and long CSVs of aligned and
unaligned series, refused at their first fault; files of many rows held in about their own size."""

from __future__ import annotations

import os
import tracemalloc
import unittest
from datetime import datetime, timedelta, timezone
from pathlib import Path
from unittest import mock

import numpy as np

from morv_patchtst.core.errors import ToolError
from morv_patchtst.series import files, row_chunks
from morv_patchtst.tests.fixtures import ToolTest
from morv_patchtst.tests.series_texts import daily, long_text, wide_text


class CalendarsTest(ToolTest):
    def read(self, text: str, **fmt) -> files.Series:
        path = self.dir / "s.csv"
        path.write_text(text)
        return files.read_series(str(path), files.SeriesFormat(**fmt))

    def test_layouts_and_calendars(self) -> None:
        b_days = ["2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05",  # Mon..Fri
                  "2024-01-08", "2024-01-09", "2024-01-10", "2024-01-11", "2024-01-12"]
        month_ends = ["2019-01-31", "2019-02-28", "2019-03-31", "2019-04-30", "2019-05-31", "2019-06-30",
                      "2019-07-31", "2019-08-31", "2019-09-30", "2019-10-31", "2019-11-30", "2019-12-31"]
        # (case, date texts, K, pandas frequency, the next two timestamps, worked out by hand)
        cases = [
            ("date-only daily", daily("2020-02-20", 10), 1, "D", ["2020-03-01", "2020-03-02"]),  # leap day inside
            ("business days", b_days, 3, "B", ["2024-01-15", "2024-01-16"]),
            ("weekly on Sundays", daily("2023-01-01", 64)[::7], 2, "W-SUN", ["2023-03-12", "2023-03-19"]),
            ("weekly on Fridays", daily("2023-01-06", 64)[::7], 1, "W-FRI", ["2023-03-17", "2023-03-24"]),
            ("month ends", month_ends, 2, "M", ["2020-01-31", "2020-02-29"]),
            ("months as YYYY-MM", [f"2019-{m:02d}" for m in range(1, 13)], 1, "MS", ["2020-01", "2020-02"]),
            ("month starts", [f"2019-{m:02d}-01" for m in range(1, 13)], 2, "MS", ["2020-01-01", "2020-02-01"]),
            ("quarter ends", ["2018-03-31", "2018-06-30", "2018-09-30", "2018-12-31", "2019-03-31", "2019-06-30",
                              "2019-09-30", "2019-12-31"], 1, "Q-DEC", ["2020-03-31", "2020-06-30"]),
            ("years", [str(y) for y in range(1990, 2000)], 1, "AS-JAN", ["2000", "2001"]),
            ("hourly as ETT", [f"2020-03-01 {h:02d}:00:00" for h in range(24)] + ["2020-03-02 00:00:00"], 7, "H",
             ["2020-03-02 01:00:00", "2020-03-02 02:00:00"]),
            ("15 minutes with T, no seconds", [f"2020-03-01T{m // 60:02d}:{m % 60:02d}" for m in range(0, 150, 15)],
             2, "15T", ["2020-03-01T02:30", "2020-03-01T02:45"]),
            ("hourly with a UTC offset", [f"2020-03-01T{h:02d}:00:00+01:00" for h in range(10)], 1, "H",
             ["2020-03-01T10:00:00+01:00", "2020-03-01T11:00:00+01:00"]),
            ("hourly in UTC (Z)", [f"2020-03-01T{h:02d}:00:00Z" for h in range(22, 24)]
             + [f"2020-03-02T{h:02d}:00:00Z" for h in range(3)], 1, "H",
             ["2020-03-02T03:00:00Z", "2020-03-02T04:00:00Z"]),
        ]
        for name, dates, k, freq, future in cases:
            with self.subTest(name):
                s = self.read(wide_text(dates, k))
                self.assertEqual(s.columns, [f"s{c}" for c in range(k)])
                self.assertEqual(s.values.shape, (len(dates), k))
                self.assertEqual(s.values.dtype, np.float32)
                np.testing.assert_array_equal(s.values, np.arange(len(dates))[:, None] * 10 + np.arange(k))
                self.assertEqual(s.dates, dates)
                self.assertEqual(s.lines, list(range(2, len(dates) + 2)))
                self.assertEqual(s.freq.freqstr, freq)
                self.assertEqual(files.future_dates(s, 2), future)
                # The calendar given is the same calendar.
                self.assertEqual(self.read(wide_text(dates, k), freq=freq).dates, dates)

    def test_pandas_2_period_end_names(self) -> None:
        s = self.read(wide_text(["2019-10-31", "2019-11-30", "2019-12-31"], 1), freq="ME")
        self.assertEqual(files.future_dates(s, 2), ["2020-01-31", "2020-02-29"])

    def test_irregular_files_are_refused_at_the_first_break(self) -> None:
        b_days = [d for d in daily("2024-01-01", 40) if np.datetime64(d).astype("datetime64[D]").item().weekday() < 5]
        no_wednesday = b_days[:7] + b_days[8:]  # 2024-01-10 missing: line 9 holds 2024-01-11
        month_ends = ["2019-01-31", "2019-02-28", "2019-03-31", "2019-04-30", "2019-06-30", "2019-07-31",
                      "2019-08-31"]
        days = daily("2020-01-01", 10)
        # (case, dates, format, message after the path)
        cases = [
            ("a business day missing", no_wednesday, {},
             "line 9: 2024-01-11 follows 2024-01-09 (line 8), expected 2024-01-10 by freq B"),
            ("a month missing", month_ends, {},
             "line 6: 2019-06-30 follows 2019-04-30 (line 5), expected 2019-05-31 by freq M"),
            ("a day missing", days[:5] + days[6:], {},
             "line 7: 2020-01-07 follows 2020-01-05 (line 6), expected a step of 1 day, 0:00:00 as between lines 2 "
             "and 3"),
            ("days repeated", days[:4] + days[3:], {},
             "line 6: 2020-01-04 follows 2020-01-04 (line 5), expected a step of 1 day, 0:00:00 as between lines 2 "
             "and 3"),
            ("decreasing", days[::-1], {}, "line 3: 2020-01-09 follows 2020-01-10 (line 2); the dates must increase"),
            ("weekends in a business-day --freq", days, {"freq": "B"},
             "line 5: 2020-01-04 follows 2020-01-03 (line 4), expected 2020-01-06 by --freq B"),
            ("a first day off the given calendar", daily("2023-01-02", 30)[::7], {"freq": "W-SUN"},
             "line 2: 2023-01-02 is not a date of --freq W-SUN"),
            ("a step other than the given one", days, {"freq": "H"},
             "line 3: 2020-01-02 follows 2020-01-01 (line 2), expected a step of 1:00:00 (--freq H)"),
        ]
        for name, dates, fmt, message in cases:
            with self.subTest(name):
                with self.assertRaises(ToolError) as caught:
                    self.read(wide_text(dates, 2), **fmt)
                self.assertEqual(str(caught.exception), f"{self.dir / 's.csv'}: {message}")

    def test_missing_values_are_refused_or_filled(self) -> None:
        dates = daily("2020-01-01", 6)
        text = ("date,a,b\n" + "\n".join(f"{d},{r}.0,{10 * r}.0" for r, d in enumerate(dates)) + "\n")
        lines = text.splitlines()
        lines[3] = lines[3].replace(",20.0", ",NA")      # b on line 4, between 10 and 30
        lines[1] = lines[1].replace(",0.0,", ",,")       # a on line 2, the first row
        holes = "\n".join(lines) + "\n"
        with self.assertRaises(ToolError) as caught:
            self.read(holes)
        self.assertEqual(str(caught.exception), f"{self.dir / 's.csv'}: line 2: value '' in column a is missing "
                                                "(--fill interpolate fills missing values in time)")
        s = self.read(holes, fill="interpolate")
        np.testing.assert_array_equal(s.values[:, 0], [1, 1, 2, 3, 4, 5])  # the nearest value before the first
        np.testing.assert_array_equal(s.values[:, 1], [0, 10, 20, 30, 40, 50])
        # Interpolation is in time: a business-day series' Monday lies three days after Friday.
        b = self.read("date,x\n2024-01-04,0\n2024-01-05,1\n2024-01-08,\n2024-01-09,5\n", fill="interpolate")
        np.testing.assert_array_equal(b.values[:, 0], [0, 1, 4, 5])
        with self.assertRaises(ToolError) as caught:
            self.read("date,x,y\n2020-01-01,,1\n2020-01-02,NaN,2\n", fill="interpolate")
        self.assertIn("column x has no value to interpolate from", str(caught.exception))

    def test_a_value_fault_before_a_break_is_the_one_reported(self) -> None:
        dates = daily("2020-01-01", 40)
        text = wide_text(dates[:30] + dates[31:], 1).replace("\n2020-01-05,40.0\n", "\n2020-01-05,4x\n")
        with self.assertRaises(ToolError) as caught:
            self.read(text)
        self.assertIn("line 6: value '4x' in column s0 is not a decimal number", str(caught.exception))


class LongCsvTest(ToolTest):
    LONG = ("unique_id", "ds", "y")

    def write(self, series: dict[str, list[str]]) -> Path:
        path = self.dir / "long.csv"
        path.write_text(long_text(series))
        return path

    def test_aligned_series_side_by_side_in_order_of_first_appearance(self) -> None:
        dates = daily("2021-03-01", 5)
        path = self.dir / "long.csv"
        # Rows interleaved by date, ids not in sorted order, a column that is not read.
        rows = [f"{d},{name},{k * 100 + r}.5,ignored" for r, d in enumerate(dates) for k, name in enumerate("zab")]
        path.write_text("ds,unique_id,y,note\n" + "\n".join(rows) + "\n")
        s = files.read_series(str(path), files.SeriesFormat(long=self.LONG))
        self.assertEqual(s.columns, ["z", "a", "b"])
        self.assertEqual(s.dates, dates)
        np.testing.assert_array_equal(s.values, np.arange(5)[:, None] + np.array([0, 100, 200]) + 0.5)
        self.assertEqual(files.future_dates(s, 1), ["2021-03-06"])

    def test_unaligned_series(self) -> None:
        path = self.write({"a": daily("2021-01-01", 6), "b": daily("2021-01-03", 6)})
        found = files.read_series_list(str(path), files.SeriesFormat(long=self.LONG))
        self.assertEqual([(s.columns, s.dates[-1], files.future_dates(s, 1)) for s in found],
                         [(["a"], "2021-01-06", ["2021-01-07"]), (["b"], "2021-01-08", ["2021-01-09"])])
        with self.assertRaises(ToolError) as caught:
            files.read_series(str(path), files.SeriesFormat(long=self.LONG))
        self.assertTrue(str(caught.exception).startswith(
            f"{path}: series 'b' has 2021-01-03 (line 8) where series 'a' has 2021-01-01 (line 2)"), caught.exception)
        shorter = self.write({"a": daily("2021-01-01", 6), "b": daily("2021-01-01", 5)})
        with self.assertRaises(ToolError) as caught:
            files.read_series(str(shorter), files.SeriesFormat(long=self.LONG))
        self.assertIn("series 'b' ends at 2021-01-05 (line 12) where series 'a' goes on to 2021-01-06 (line 7)",
                      str(caught.exception))

    def test_each_series_checked_with_its_lines(self) -> None:
        days = daily("2021-01-01", 8)
        cases = [
            ("a break in the second series", {"a": days, "b": days[:3] + days[4:]}, {},
             "line 13: 2021-01-05 follows 2021-01-03 (line 12) in series 'b', expected a step of 1 day, 0:00:00"),
            ("a missing value", {"a": days, "b": days}, {"edit": (12, "1003.0", "")},
             "line 13: value '' in column y of series 'b' is missing"),
            ("no such column", {"a": days}, {"long": ("id", "ds", "y")},
             "line 1: no column 'id' (the --long id column); the header has unique_id, ds, y"),
        ]
        for name, series, extra, message in cases:
            with self.subTest(name):
                path = self.write(series)
                if "edit" in extra:
                    lines = path.read_text().splitlines()
                    at, old, new = extra["edit"]
                    lines[at] = lines[at].replace(old, new)
                    path.write_text("\n".join(lines) + "\n")
                with self.assertRaises(ToolError) as caught:
                    files.read_series_list(str(path), files.SeriesFormat(long=extra.get("long", self.LONG)))
                self.assertTrue(str(caught.exception).startswith(f"{path}: {message}"), caught.exception)


def hours(n: int) -> list[str]:
    return [(datetime(2000, 1, 1) + timedelta(hours=r)).strftime("%Y-%m-%d %H:%M:%S") for r in range(n)]


class ManyRowsTest(ToolTest):
    """Rows are held packed, a few bytes each, not as Python objects, and read back exactly: in any order
    of a long CSV's rows, across the chunks they are read in, with texts that grow longer."""
    LONG = files.SeriesFormat(long=("id", "ds", "y"))

    def interleaved(self, count: int, rows: int) -> tuple[Path, list[str], list[str]]:
        """A long CSV of count series by date, ids in reverse order: series k's row r holds k * 1000 + r."""
        names, stamps = [f"s{k:03d}" for k in range(count)][::-1], hours(rows)
        path = self.dir / "long.csv"
        path.write_text("id,ds,y\n" + "".join(f"{name},{stamps[r]},{k * 1000 + r}.5\n"
                                               for r in range(rows) for k, name in enumerate(names)))
        return path, names, stamps

    def test_a_file_is_held_in_about_its_size(self) -> None:
        long_csv, _, _ = self.interleaved(200, 400)
        wide_csv = self.dir / "wide.csv"
        wide_csv.write_text("date,a,b,c\n" + "".join(f"{d},{r % 97}.5,{r % 13}.25,1.0\n"
                                                      for r, d in enumerate(hours(80_000))))
        # (case, file, read, rows and columns of values read). Chunks of 4096 rows: the Python objects of
        # one chunk are a small part of a file of 80,000 rows, as those of 65,536 are of a large file.
        cases = [("long, rows interleaved", long_csv, lambda p: files.read_series_list(p, self.LONG), (80_000, 200)),
                 ("long side by side", long_csv, lambda p: [files.read_series(p, self.LONG)], (400, 200)),
                 ("wide", wide_csv, lambda p: [files.read_series(p)], (80_000, 3))]
        for name, path, read, shape in cases:
            with self.subTest(name), mock.patch.object(row_chunks, "CHUNK", 4096):
                tracemalloc.start()
                try:
                    found = read(str(path))
                    held, peak = tracemalloc.get_traced_memory()
                finally:
                    tracemalloc.stop()
                self.assertEqual((sum(len(s.values) for s in found), sum(len(s.columns) for s in found)), shape)
                # An object per row held 5.2 times the file, and 7.5 (long) to 12 (wide) times at the peak.
                size = os.path.getsize(path)
                self.assertLess(held, 1.6 * size)
                self.assertLess(peak, 3 * size)

    def test_rows_of_interleaved_series_keep_their_file_order(self) -> None:
        # More rows than a chunk, in the order a stable sort keeps and an unstable one would not.
        path, names, stamps = self.interleaved(120, 600)
        found = files.read_series_list(str(path), self.LONG)
        self.assertEqual([s.columns[0] for s in found], names)
        for k, s in enumerate(found):
            np.testing.assert_array_equal(s.values[:, 0], k * 1000 + np.arange(600) + 0.5)
            self.assertEqual(s.lines, [2 + r * 120 + k for r in range(600)])
            self.assertEqual(s.dates, stamps)
        self.assertEqual(files.future_dates(found[-1], 1), [hours(601)[-1]])

    def test_texts_longer_than_those_before_are_kept_whole(self) -> None:
        # Integers with five digits for the first 65,536 rows (one chunk), six digits after.
        path = self.dir / "wide.csv"
        path.write_text("t,x\n" + "".join(f"{i},1\n" for i in range(34_454, 100_100)))
        s = files.read_series(str(path))
        for row, text in [(0, "34454"), (65_535, "99989"), (65_546, "100000"), (-1, "100099")]:
            self.assertEqual((s.dates[row], s.times[row]), (text, int(text)))
        self.assertEqual(files.future_dates(s, 2), ["100100", "100101"])

    def test_times_keep_each_rows_offset_and_compare_as_instants(self) -> None:
        # Central European time across the change to summer time, and the same hours in UTC.
        summer = ["2020-03-29T00:00:00+01:00", "2020-03-29T01:00:00+01:00", "2020-03-29T03:00:00+02:00",
                  "2020-03-29T04:00:00+02:00"]
        utc = ["2020-03-28T23:00:00Z", "2020-03-29T00:00:00Z", "2020-03-29T01:00:00Z", "2020-03-29T02:00:00Z"]
        path = self.dir / "long.csv"
        path.write_text(long_text({"cet": summer, "utc": utc}, header="id,ds,y"))
        s = files.read_series(str(path), self.LONG)
        self.assertEqual((s.columns, s.dates), (["cet", "utc"], summer))
        self.assertEqual([t.utcoffset() for t in s.times], [timedelta(hours=h) for h in (1, 1, 2, 2)])
        self.assertEqual(files.future_dates(s, 1), ["2020-03-29T05:00:00+02:00"])
        found = files.read_series_list(str(path), self.LONG)
        self.assertEqual((found[1].dates[-1], found[1].times[-1]),
                         (utc[-1], datetime(2020, 3, 29, 2, tzinfo=timezone.utc)))
        # The same wall clock in UTC is another instant.
        path.write_text(long_text({"cet": summer, "later": [f"2020-03-29T0{h}:00:00Z" for h in range(4)]},
                                  header="id,ds,y"))
        with self.assertRaises(ToolError) as caught:
            files.read_series(str(path), self.LONG)
        self.assertIn("series 'later' has 2020-03-29T00:00:00Z (line 6) where series 'cet' has "
                      "2020-03-29T00:00:00+01:00 (line 2)", str(caught.exception))

    def test_rows_read_as_lists(self) -> None:
        dates = daily("2020-01-30", 4)
        path = self.dir / "wide.csv"
        path.write_text(wide_text(dates, 1))
        s = files.read_series(str(path))
        times = [datetime(2020, 1, 30) + timedelta(days=r) for r in range(4)]
        for name, got, expected in [("dates", s.dates, dates), ("lines", s.lines, [2, 3, 4, 5]),
                                    ("times", s.times, times)]:
            with self.subTest(name):
                self.assertEqual((got, len(got), got[1:3], got[-1], list(reversed(got))),
                                 (expected, 4, expected[1:3], expected[-1], expected[::-1]))
                self.assertIs(type(got[0]), type(expected[0]))  # a str, an int, a datetime: not numpy's
                self.assertNotEqual(got, expected[:3])
                with self.assertRaises(IndexError):
                    got[4]


if __name__ == "__main__":
    unittest.main()
