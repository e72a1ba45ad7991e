"""Window choice (split, rows, last) and CSV reading."""

from __future__ import annotations

import unittest
from datetime import datetime, timedelta

import numpy as np

from morv_patchtst.core.errors import ToolError
from morv_patchtst.series import ett, files
from morv_patchtst.tests.fixtures import ToolTest, csv_lines, run_tool

ETT_ROWS = 17420


class WindowChoiceTest(unittest.TestCase):
    def test_standard_splits_match_the_literature(self) -> None:
        # (split, windows, first input row, forecast rows lo:hi)
        for split, count, first, lo, hi in [
            ("train", 8209, 0, 336, 8640),
            ("val", 2785, 8304, 8640, 11520),
            ("test", 2785, 11184, 11520, 14400),
        ]:
            with self.subTest(split=split):
                choice = ett.choose_windows(ETT_ROWS, split=split)
                self.assertTrue(choice.has_truth)
                self.assertEqual(len(choice.starts), count)
                self.assertEqual(choice.starts[0], first)
                np.testing.assert_array_equal(np.diff(choice.starts), 1)
                rows = choice.forecast_rows()
                self.assertEqual((rows.min(), rows.max()), (lo, hi - 1))

    def test_rows_and_last(self) -> None:
        # (series rows, choice, first start, last start, has truth)
        for n_rows, kwargs, first, last, truth in [
            (600, {"rows": (400, 520)}, 64, 88, True),
            (600, {"rows": (400, 496)}, 64, 64, True),  # exactly one forecast
            (600, {"rows": (336, 432)}, 0, 0, True),  # the earliest possible forecast
            (500, {"last": 3}, 162, 164, False),  # newest input ends at row 499
            (336, {"last": 1}, 0, 0, False),
        ]:
            with self.subTest(n_rows=n_rows, **kwargs):
                choice = ett.choose_windows(n_rows, **kwargs)
                np.testing.assert_array_equal(choice.starts, np.arange(first, last + 1))
                self.assertEqual(choice.has_truth, truth)

    def test_impossible_choices(self) -> None:
        for n_rows, kwargs, fragment in [
            (431, {"rows": (336, 431)}, "too few rows for one window"),
            (600, {"rows": (400, 495)}, "too few rows for one window"),
            (600, {"rows": (335, 500)}, "at least 336"),
            (600, {"rows": (400, 601)}, "only 600 rows"),
            (14399, {"split": "test"}, "only 14399 rows"),
            (335, {"last": 1}, "too few rows for one window"),
            (340, {"last": 6}, "too few rows for 6 windows"),
        ]:
            with self.subTest(n_rows=n_rows, **kwargs):
                with self.assertRaises(ToolError) as caught:
                    ett.choose_windows(n_rows, **kwargs)
                self.assertIn(fragment, str(caught.exception))


class ReadSeriesTest(ToolTest):
    HEADER = "date,HUFL,HULL,MUFL,MULL,LUFL,LULL,OT\n"

    def test_reads_values_names_and_lines(self) -> None:
        path = self.dir / "s.csv"
        # A byte-order mark and blank lines, as spreadsheet exports have them.
        path.write_text("\ufeff" + self.HEADER + "2016-07-01 00:00:00,1,2,3,4,5,6,7.5\n\n"
                        "2016-07-01 01:00:00,-1,0.1,3e2,4,5,6,7\n\n", encoding="utf-8")
        s = files.read_series(str(path))
        self.assertEqual(s.columns, ["HUFL", "HULL", "MUFL", "MULL", "LUFL", "LULL", "OT"])
        self.assertEqual(s.dates, ["2016-07-01 00:00:00", "2016-07-01 01:00:00"])
        self.assertEqual(s.lines, [2, 4])
        np.testing.assert_array_equal(s.values, np.array([[1, 2, 3, 4, 5, 6, 7.5], [-1, 0.1, 300, 4, 5, 6, 7]],
                                                         dtype=np.float32))

    def test_bad_csv(self) -> None:
        row = "2016-07-01 00:00:00,1,2,3,4,5,6,7\n"
        for name, text, fragment in [
            ("empty", "", "empty file"),
            ("no header", row + row, "line 1: expected a header"),
            ("repeated name", "date,A,B,C,D,E,F,A\n" + row, "line 1: the variable names"),
            ("not finite", self.HEADER + row + row.replace(" 00:", " 01:").replace(",5,", ",nan,"),
             "line 3: value 'nan' in column LUFL"),
            ("float32 overflow", self.HEADER + row.replace(",7\n", ",1e39\n"), "line 2: value '1e39' in column OT"),
        ]:
            with self.subTest(name):
                path = self.dir / "bad.csv"
                path.write_text(text)
                with self.assertRaises(ToolError) as caught:
                    files.read_series(str(path))
                self.assertIn(fragment, str(caught.exception))

    def read_lines(self, lines: list[str]) -> files.Series:
        path = self.dir / "s.csv"
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")
        return files.read_series(str(path))

    def test_the_step_is_the_files_own(self) -> None:
        for step in [timedelta(minutes=15), timedelta(hours=1), timedelta(days=1)]:
            with self.subTest(step=step):
                s = self.read_lines(csv_lines(5, step=step))
                self.assertEqual(s.step, step)
                self.assertEqual(s.dates[-1], (datetime(2016, 7, 1) + 4 * step).strftime("%Y-%m-%d %H:%M:%S"))
        self.assertIsNone(self.read_lines(csv_lines(1)).step)

    def test_dates_must_increase_by_one_step(self) -> None:
        def descending(lines):
            lines[1:] = lines[:0:-1]

        def swapped(lines, a, b):
            lines[a], lines[b] = lines[b], lines[a]

        def dated(lines, i, date):
            lines[i] = date + lines[i][len("2016-07-01 00:00:00"):]

        hour = "2016-07-01 {:02}:00:00".format
        # (case, edit of the lines (lines[k] is file line k + 1, hour h on line h + 2), message after the path)
        for name, edit, message in [
            ("descending", descending,
             f"line 3: {hour(4)} follows {hour(5)} (line 2); the dates must increase"),
            ("two rows swapped", lambda ls: swapped(ls, 3, 4),
             f"line 4: {hour(3)} follows {hour(1)} (line 3), expected a step of 1:00:00 as between lines 2 and 3"),
            ("a row repeated", lambda ls: ls.insert(4, ls[3]),
             f"line 5: {hour(2)} follows {hour(2)} (line 4), expected a step of 1:00:00"),
            ("the first row repeated", lambda ls: ls.insert(2, ls[1]),
             f"line 3: {hour(0)} follows {hour(0)} (line 2); the dates must increase"),
            ("a missing hour", lambda ls: ls.pop(4),
             f"line 5: {hour(4)} follows {hour(2)} (line 4), expected a step of 1:00:00"),
            ("a blank line for a missing hour", lambda ls: ls.__setitem__(4, ""),
             f"line 6: {hour(4)} follows {hour(2)} (line 4), expected a step of 1:00:00"),
            ("half an hour late", lambda ls: dated(ls, 4, "2016-07-01 03:30:00"),
             f"line 5: 2016-07-01 03:30:00 follows {hour(2)} (line 4), expected a step of 1:00:00"),
            ("date x", lambda ls: dated(ls, 3, "x"), "line 4: date 'x' is not a valid date"),
            ("empty date", lambda ls: dated(ls, 3, ""), "line 4: date '' is not a valid date"),
            ("a NUL in a date", lambda ls: dated(ls, 3, "2016-07-01\x0002:00:00"),
             "line 4: date '2016-07-01\\x0002:00:00' is not a valid date"),
            ("Arabic-Indic digits", lambda ls: dated(ls, 3, "\u0662\u0660\u0661\u0666-07-01 02:00:00"),
             "line 4: date '\u0662\u0660\u0661\u0666-07-01 02:00:00' is not a valid date"),
            ("one-digit hour", lambda ls: dated(ls, 3, "2016-07-01 2:00:00"), "line 4: date '2016-07-01 2:00:00'"),
            ("no such day", lambda ls: dated(ls, 3, "2016-06-31 02:00:00"), "line 4: date '2016-06-31 02:00:00'"),
            ("a time zone", lambda ls: dated(ls, 3, "2016-07-01 02:00:00+00:00"), "line 4: date '2016-07-01 02"),
        ]:
            with self.subTest(name):
                lines = csv_lines(6)
                edit(lines)
                with self.assertRaises(ToolError) as caught:
                    self.read_lines(lines)
                # The whole message where the table gives it, its start otherwise.
                self.assertTrue(str(caught.exception).startswith(f"{self.dir / 's.csv'}: {message}"),
                                caught.exception)
                self.assertNotIn("\n", str(caught.exception))

    def test_values_are_ascii_decimals(self) -> None:
        def with_value(text: str) -> list[str]:
            lines = csv_lines(2)
            fields = lines[2].split(",")
            fields[5] = text  # column LUFL of line 3
            lines[2] = ",".join(fields)
            return lines

        for text in ["1", "-1.", ".5", "+3e2", "1E-3", " 2.5 ", "\t007", "-0", "3.4e38"]:
            with self.subTest(text=text):
                self.assertEqual(self.read_lines(with_value(text)).values[1, 4], np.float32(float(text)))
        for text, what in [
            ("1_000", "not a decimal number"),
            ("\u0663", "not a decimal number"),  # Arabic-Indic three
            ("1\u0663", "not a decimal number"),
            ("\uff11", "not a decimal number"),  # fullwidth one
            # An empty field is a missing value, as in R and pandas exports.
            ("", "missing (--fill interpolate fills missing values in time)"),
            ("abc", "not a decimal number"),
            ("0x10", "not a decimal number"),
            ("1e", "not a decimal number"),
            ("1.2.3", "not a decimal number"),
            ("\u00a01", "not a decimal number"),  # no-break space
            ("inf", "not a finite float32 number"),
            ("-Infinity", "not a finite float32 number"),
            ("nan", "missing (--fill interpolate fills missing values in time)"),
            ("1e39", "not a finite float32 number"),
        ]:
            with self.subTest(text=text):
                with self.assertRaises(ToolError) as caught:
                    self.read_lines(with_value(text))
                self.assertEqual(str(caught.exception),
                                 f"{self.dir / 's.csv'}: line 3: value {text!r} in column LUFL is {what}")

    def test_train_scale_is_population_std_of_the_train_rows(self) -> None:
        values = np.full((10, 7), 50.0, dtype=np.float32)
        values[:4] = np.array([1, 3, 1, 3], dtype=np.float32)[:, None]  # mean 2, population std 1
        mean, std = ett.train_scale(values, (0, 4))
        np.testing.assert_array_equal(mean, 2.0)
        np.testing.assert_array_equal(std, 1.0)


class ToolsRefuseBadSeriesTest(ToolTest):
    def test_every_tool_that_reads_a_series(self) -> None:
        forecast = self.dir / "f.f32"
        np.zeros((1, 96, 7), dtype="<f4").tofile(forecast)
        csv = self.dir / "s.csv"
        tools = [
            ("make_windows", "--csv", csv, "--last", 1, "--windows", self.dir / "w.f32"),
            ("forecast_csv", "--forecast", forecast, "--csv", csv, "--last", 1, "--out", self.dir / "out.csv"),
            ("evaluate", "--forecast", forecast, "--truth", forecast, "--csv", csv, "--scale-from-train-rows", "0:4"),
        ]

        def edited(line: int, old: str, new: str) -> list[str]:
            lines = csv_lines(500)
            lines[line - 1] = lines[line - 1].replace(old, new)
            return lines

        # (case, lines of the CSV, message after the path)
        for name, lines, message in [
            ("a repeated hour", edited(300, "10:00:00", "09:00:00"),
             "line 300: 2016-07-13 09:00:00 follows 2016-07-13 09:00:00 (line 299), expected a step of 1:00:00"),
            ("an Arabic-Indic digit", edited(400, ",39", ",3\u0669"),
             "line 400: value '3\u066980.0' in column HUFL is not a decimal number"),
            ("infinity", edited(2, ",6.0", ",-inf"),
             "line 2: value '-inf' in column OT is not a finite float32 number"),
        ]:
            csv.write_text("\n".join(lines) + "\n", encoding="utf-8")
            for args in tools:
                with self.subTest(name, tool=args[0]):
                    before = self.snapshot()
                    result = run_tool(*args)
                    self.assertFailsCleanly(result, f"{csv}: {message}", before)
                    self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
