"""forecast_csv: dates of the forecast rows, known and future, and the values beside them."""

from __future__ import annotations

import csv as csvlib
import io
import unittest
from datetime import datetime, timedelta

import numpy as np

from morv_patchtst.tests.fixtures import NAMES, ToolTest, csv_lines, run_tool, write_csv, write_forecast_record


def forecast_file(path, windows: int, steps: int = 96) -> np.ndarray:
    """Forecast values that name their window, step and variable."""
    values = (np.arange(windows)[:, None, None] * 1000 + np.arange(steps)[None, :, None] * 10
              + np.arange(7)[None, None, :] + 0.25).astype("<f4")
    values.tofile(path)
    return values


class ForecastCsvTest(ToolTest):
    def convert(self, n_windows: int, *args: object) -> tuple[np.ndarray, list[list[str]]]:
        values = forecast_file(self.dir / "f.f32", n_windows)
        out = self.dir / "out.csv"
        self.assertSucceeds(run_tool("forecast_csv", "--forecast", self.dir / "f.f32", "--csv", self.dir / "s.csv",
                                     *args, "--out", out))
        with open(out, newline="") as f:
            return values, list(csvlib.reader(f))

    def test_rows_take_the_dates_of_the_forecast_rows(self) -> None:
        write_csv(self.dir / "s.csv", 600)  # hourly from 2016-07-01 00:00:00
        values, lines = self.convert(5, "--rows", "400:500")  # windows start at rows 64..68
        self.assertEqual(lines[0], ["window", "date", *NAMES])
        self.assertEqual(len(lines), 1 + 5 * 96)
        # (window, step, date of CSV row window + 400 + step)
        for w, t, date in [(0, 0, "2016-07-17 16:00:00"), (2, 0, "2016-07-17 18:00:00"),
                           (4, 95, "2016-07-21 19:00:00")]:
            with self.subTest(window=w, step=t):
                line = lines[1 + w * 96 + t]
                self.assertEqual(line[:2], [str(w), date])
                np.testing.assert_array_equal(np.array(line[2:], dtype=np.float32), values[w, t])

    def test_last_continues_hourly_past_the_last_date(self) -> None:
        # 500 rows whose last date is 2016-12-31 22:00:00, so the future crosses a year.
        write_csv(self.dir / "s.csv", 500, start=datetime(2016, 12, 11, 3))
        values, lines = self.convert(2, "--last", "2")
        for w, t, date in [
            (0, 0, "2016-12-31 22:00:00"),  # the CSV's last row, still known
            (0, 1, "2016-12-31 23:00:00"),
            (1, 0, "2016-12-31 23:00:00"),
            (1, 1, "2017-01-01 00:00:00"),
            (1, 95, "2017-01-04 22:00:00"),
        ]:
            with self.subTest(window=w, step=t):
                line = lines[1 + w * 96 + t]
                self.assertEqual(line[:2], [str(w), date])
                np.testing.assert_array_equal(np.array(line[2:], dtype=np.float32), values[w, t])

    def test_future_dates_keep_the_series_step(self) -> None:
        # (step, date of forecast steps 0 and 95 of --last 1 on 400 rows: rows 400 and 495, both future)
        for step, first, last in [
            (timedelta(minutes=15), "2016-07-05 04:00:00", "2016-07-06 03:45:00"),
            (timedelta(days=1), "2017-08-05 00:00:00", "2017-11-08 00:00:00"),
        ]:
            with self.subTest(step=step):
                write_csv(self.dir / "s.csv", 400, step=step)
                _, lines = self.convert(1, "--last", "1")
                self.assertEqual([lines[1][1], lines[96][1]], [first, last])

    def test_names_read_back_exactly(self) -> None:
        # Names a spreadsheet may hold: the series CSV quotes them all, the output only where needed.
        for names in [
            ["load, high", 'say "hi"', "two\nlines", "cr\rhere", "crlf\r\nhere", '"quoted"', "OT"],
            ["a,b,c,d,e,f,g", "HULL", "MUFL", "MULL", "LUFL", "LULL", ","],
            ["semi;colon", "tab\there", "é", "$x^$", "a'b", "x y", '""'],
        ]:
            with self.subTest(names=names):
                header = io.StringIO()
                csvlib.writer(header, quoting=csvlib.QUOTE_ALL, lineterminator="\n").writerow(["date", *names])
                (self.dir / "s.csv").write_text(header.getvalue() + "\n".join(csv_lines(400)[1:]) + "\n",
                                                newline="")
                values, lines = self.convert(1, "--last", "1")
                self.assertEqual(lines[0], ["window", "date", *names])
                self.assertEqual(len(lines), 1 + 96)
                self.assertEqual(lines[96][:2], ["0", "2016-07-21 15:00:00"])
                np.testing.assert_array_equal(np.array(lines[96][2:], dtype=np.float32), values[0, 95])

    def test_ordinary_names_and_values_are_written_plainly(self) -> None:
        write_csv(self.dir / "s.csv", 400)
        self.convert(1, "--last", "1")
        text = (self.dir / "out.csv").read_bytes().decode()
        self.assertEqual(text.split("\n")[:3], ["window,date,HUFL,HULL,MUFL,MULL,LUFL,LULL,OT",
                                                "0,2016-07-17 16:00:00,0.25,1.25,2.25,3.25,4.25,5.25,6.25",
                                                "0,2016-07-17 17:00:00,10.25,11.25,12.25,13.25,14.25,15.25,16.25"])
        self.assertEqual(text.count("\n"), 1 + 96)
        self.assertNotIn("\r", text)

    def test_dates_at_the_ends_of_the_calendar(self) -> None:
        hour = timedelta(hours=1)
        # (case, first date of 500 rows, choice, dates of forecast steps 0 and 95 of window 0)
        for name, start, choice, first, last in [
            ("from year 1", datetime(1, 1, 1), ["--rows", "336:432"], "0001-01-15 00:00:00", "0001-01-18 23:00:00"),
            ("a future before year 1000", datetime(900, 1, 1), ["--last", "1"], "0900-01-21 20:00:00",
             "0900-01-25 19:00:00"),
            ("a future up to the calendar's last hour", datetime(9999, 12, 31, 23) - 595 * hour, ["--last", "1"],
             "9999-12-28 00:00:00", "9999-12-31 23:00:00"),
        ]:
            with self.subTest(name):
                write_csv(self.dir / "s.csv", 500, start=start)
                _, lines = self.convert(1, *choice)
                self.assertEqual([lines[1][1], lines[96][1]], [first, last])

        # (case, last date of 400 rows, windows)
        for name, end, windows in [
            ("one hour past year 9999", datetime(9999, 12, 28), 1),
            ("from the calendar's last hour", datetime(9999, 12, 31, 23), 3),
        ]:
            with self.subTest(name):
                write_csv(self.dir / "s.csv", 400, start=end - 399 * hour)
                forecast_file(self.dir / "f.f32", windows)
                before = self.snapshot()
                result = run_tool("forecast_csv", "--forecast", self.dir / "f.f32", "--csv", self.dir / "s.csv",
                                  "--last", windows, "--out", self.dir / "out.csv")
                self.assertFailsCleanly(result, f"error: last {windows} windows: the forecasts run 96 steps of "
                                                f"1:00:00 past the last date {end}, beyond year 9999", before)

    def test_bounds_follow_as_columns(self) -> None:
        write_csv(self.dir / "s.csv", 600)
        values = forecast_file(self.dir / "f.f32", 5)
        lower, upper = values - 0.5, values + np.float32(1 / 3)
        upper[4, 95, 6] = np.inf  # a level with too few calibration windows has no finite bound
        lower.tofile(self.dir / "lo.f32")
        upper.tofile(self.dir / "hi.f32")
        _, lines = self.convert(5, "--rows", "400:500", "--lower", self.dir / "lo.f32", "--upper", self.dir / "hi.f32")
        self.assertEqual(lines[0], ["window", "date", *NAMES, *(f"{n} lower" for n in NAMES),
                                    *(f"{n} upper" for n in NAMES)])
        for w, t in [(0, 0), (2, 41), (4, 95)]:
            with self.subTest(window=w, step=t):
                line = lines[1 + w * 96 + t]
                date = datetime(2016, 7, 1) + timedelta(hours=400 + w + t)
                self.assertEqual(line[:2], [str(w), date.isoformat(" ")])
                got = np.array(line[2:], dtype=np.float32).reshape(3, 7)
                np.testing.assert_array_equal(got, np.stack([values[w, t], lower[w, t], upper[w, t]]))

        forecast_file(self.dir / "f.f32", 5)
        lower[1, 2, 3] = upper[1, 2, 3] + 1
        lower.tofile(self.dir / "crossed.f32")
        lower[:4].tofile(self.dir / "four.f32")
        # (case, lower bounds, fragment)
        for name, path, fragment in [("counts differ", self.dir / "four.f32", "holds 5 windows but"),
                                     ("crossed", self.dir / "crossed.f32", "first at window 1, step 2, variable 3")]:
            with self.subTest(name):
                before = self.snapshot()
                result = run_tool("forecast_csv", "--forecast", self.dir / "f.f32", "--csv", self.dir / "s.csv",
                                  "--rows", "400:500", "--lower", path, "--upper", self.dir / "hi.f32",
                                  "--out", self.dir / "b.csv")
                self.assertFailsCleanly(result, fragment, before)
        alone = run_tool("forecast_csv", "--forecast", self.dir / "f.f32", "--csv", self.dir / "s.csv",
                         "--rows", "400:500", "--lower", self.dir / "lo.f32", "--out", self.dir / "b.csv")
        self.assertEqual(alone.returncode, 2, alone.stderr)
        self.assertIn("--lower and --upper go together", alone.stderr)

    def test_forecasts_of_fewer_steps_get_as_many_dates(self) -> None:
        # H from morv-forecast's record beside the file, else --horizon: H lines a window, each under the
        # date of its row, known or past the CSV's end; bounds of H steps beside them.
        write_csv(self.dir / "s.csv", 500)  # hourly from 2016-07-01 00:00:00, the last row 2016-07-21 19:00:00
        out = self.dir / "out.csv"
        for h, given in [(24, False), (1, False), (5, True)]:
            with self.subTest(horizon=h, given=given):
                values = forecast_file(self.dir / "f.f32", 3, h)
                (values - 1).tofile(self.dir / "lo.f32")
                (values + 1).tofile(self.dir / "hi.f32")
                record = write_forecast_record(self.dir / "f.f32", 7, h)
                if given:
                    record.unlink()
                result = run_tool("forecast_csv", "--forecast", self.dir / "f.f32", "--csv", self.dir / "s.csv",
                                  "--last", "3", *(["--horizon", h] if given else []), "--lower", self.dir / "lo.f32",
                                  "--upper", self.dir / "hi.f32", "--out", out)
                self.assertSucceeds(result)
                self.assertIn(f"3 forecasts x {h} steps of 7 series written to", result.stderr)
                with open(out, newline="") as f:
                    lines = list(csvlib.reader(f))
                self.assertEqual(len(lines), 1 + 3 * h)
                # Window w starts at row 162 + w, so its first forecast row is 498 + w (the CSV has 0 to 499).
                for w in range(3):
                    for t in (0, h - 1):
                        line = lines[1 + w * h + t]
                        date = datetime(2016, 7, 1) + timedelta(hours=498 + w + t)
                        self.assertEqual(line[:2], [str(w), date.isoformat(" ")])
                        np.testing.assert_array_equal(np.array(line[2:], dtype=np.float32).reshape(3, 7),
                                                      np.stack([values[w, t], values[w, t] - 1, values[w, t] + 1]))
        forecast_file(self.dir / "f.f32", 3, 24)
        before = self.snapshot()
        # (case, arguments, status, fragment)
        for name, args, status, fragment in [
            ("24 steps read as 96", [], 1, "is not a positive multiple of 2688 (96 x 7 float32 values per window)"),
            ("24 steps read as 12", ["--horizon", "12"], 1, "holds 6 forecasts but last 3 windows"),
            ("a horizon past the network's", ["--horizon", "97"], 2, "a whole number from 1 to 96 is needed"),
        ]:
            with self.subTest(name):
                result = run_tool("forecast_csv", "--forecast", self.dir / "f.f32", "--csv", self.dir / "s.csv",
                                  "--last", "3", *args, "--out", out)
                if status == 1:
                    self.assertFailsCleanly(result, fragment, before)
                else:
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(fragment, result.stderr)

    def test_bad_input_leaves_no_output(self) -> None:
        write_csv(self.dir / "s.csv", 500)
        (self.dir / "undated.csv").write_text((self.dir / "s.csv").read_text().replace("2016-07-21 19:00:00", "then"))
        for name, windows, extra, fragment in [
            ("window count", 3, ["--last", "2"], "holds 3 forecasts but last 2 windows"),
            ("count for rows", 1, ["--rows", "400:500"], "gives 5 windows"),
            ("a last row without a date", 1, ["--last", "1", "--csv", self.dir / "undated.csv"],
             "line 501: date 'then' is not a valid date of the form YYYY-MM-DD HH:MM:SS"),
        ]:
            with self.subTest(name):
                forecast_file(self.dir / "f.f32", windows)
                before = self.snapshot()
                result = run_tool("forecast_csv", "--forecast", self.dir / "f.f32", "--csv", self.dir / "s.csv",
                                  *extra, "--out", self.dir / "out.csv")
                self.assertFailsCleanly(result, fragment, before)


if __name__ == "__main__":
    unittest.main()
