"""make_windows: window and truth contents at exact file positions, and bad input."""

from __future__ import annotations

import unittest
from pathlib import Path

import numpy as np

from morv_patchtst.tests.fixtures import ToolTest, coded, csv_lines, run_tool, write_csv


class MakeWindowsTest(ToolTest):
    def test_rows_give_windows_and_truth_at_their_csv_positions(self) -> None:
        csv = write_csv(self.dir / "s.csv", 600)
        windows, truth = self.dir / "w.f32", self.dir / "t.f32"
        self.assertSucceeds(run_tool("make_windows", "--csv", csv, "--rows", "400:520",
                                     "--windows", windows, "--truth", truth))
        w = np.fromfile(windows, dtype="<f4")
        t = np.fromfile(truth, dtype="<f4")
        self.assertEqual(w.size, 25 * 2352)  # forecasts starting at rows 400..424
        self.assertEqual(t.size, 25 * 672)
        # Window 0 is CSV rows 64..399, its truth rows 400..495.
        for win, step, var in [(0, 0, 0), (0, 335, 6), (7, 100, 3), (24, 335, 6), (24, 0, 1)]:
            with self.subTest(window=win, step=step, var=var):
                self.assertEqual(w[win * 2352 + step * 7 + var], coded(64 + win + step, var))
        for win, step, var in [(0, 0, 0), (0, 95, 6), (3, 95, 2), (24, 95, 6)]:
            with self.subTest(truth_window=win, step=step, var=var):
                self.assertEqual(t[win * 672 + step * 7 + var], coded(400 + win + step, var))
        # Last truth value is the last forecast row asked for.
        self.assertEqual(t[-1], coded(519, 6))

    def test_last_ends_at_the_newest_row_and_has_no_truth(self) -> None:
        csv = write_csv(self.dir / "s.csv", 500)
        windows = self.dir / "w.f32"
        self.assertSucceeds(run_tool("make_windows", "--csv", csv, "--last", 3, "--windows", windows))
        w = np.fromfile(windows, dtype="<f4").reshape(3, 336, 7)
        self.assertEqual(w[2, 335, 6], coded(499, 6))
        self.assertEqual(w[0, 0, 0], coded(162, 0))

        before = self.snapshot()
        result = run_tool("make_windows", "--csv", csv, "--last", 3, "--windows", windows,
                          "--truth", self.dir / "t.f32")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--truth", result.stderr)
        self.assertEqual(self.snapshot(), before)

    def test_a_standard_output_sent_to_a_file_gets_the_windows_and_no_record(self) -> None:
        # No file of its own name: a record beside /dev/stdout would land in /dev.
        csv = write_csv(self.dir / "s.csv", 500)
        self.assertSucceeds(run_tool("make_windows", "--csv", csv, "--last", 2, "--windows", self.dir / "named.f32"))
        for given in ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"]:
            with self.subTest(given):
                beside = Path(given + ".split.json")
                self.addCleanup(beside.unlink, missing_ok=True)  # what the fault leaves
                out = self.dir / "sent.f32"
                with open(out, "wb") as f:
                    self.assertSucceeds(run_tool("make_windows", "--csv", csv, "--last", 2, "--windows", given,
                                                 stdout=f.fileno()))
                self.assertEqual(out.read_bytes(), (self.dir / "named.f32").read_bytes())
                self.assertFalse(beside.exists(), beside)

    def test_bad_input_leaves_no_output(self) -> None:
        def edited(n_rows: int, line: int = 0, edit=lambda text: text) -> str:
            """A CSV of n_rows rows with file line `line` passed through edit."""
            lines = csv_lines(n_rows)
            if line:
                lines[line - 1] = edit(lines[line - 1])
            return "\n".join(lines) + "\n"

        for name, text, choice, fragment in [
            # Any number of value columns is a series; rows must then have the header's.
            ("short header", edited(500, 1, lambda t: t.rsplit(",", 2)[0]), ["--last", "1"],
             "line 2 has 8 columns, expected 6"),
            ("a date column alone", edited(500, 1, lambda t: "date"), ["--last", "1"],
             "line 1: header has 1 column, expected a date column and at least one value column"),
            ("long row", edited(500, 5, lambda t: t + ",8"), ["--last", "1"], "line 5 has 9 columns"),
            ("non-numeric", edited(500, 7, lambda t: t.replace(",52.0,", ",abc,")), ["--last", "1"],
             "line 7: value 'abc' in column MUFL is not a decimal number"),
            ("a date out of step", edited(500, 300, lambda t: t.replace(":00:00,", ":30:00,")), ["--last", "1"],
             "line 300: 2016-07-13 10:30:00 follows 2016-07-13 09:00:00 (line 299), expected a step of 1:00:00"),
            # Fewer than 336 input rows are extended; fewer than 16 are too few.
            ("too few rows for --last", edited(15), ["--last", "1"],
             "too few rows for one window: the series has 15 rows, one window needs 16, as a history needs at least "
             "16 steps"),
            ("too few rows for --last 3", edited(17), ["--last", "3"], "3 windows need 18"),
            ("too few rows for --rows", edited(111), ["--rows", "16:112"],
             "one window with its known future needs 112 (16 input + 96 forecast)"),
            ("rows before the shortest history", edited(500), ["--rows", "15:111"],
             "rows 15:111: the first forecast row must be at least 16, as a history needs at least 16 steps"),
            ("rows past the end", edited(500), ["--rows", "400:501"], "only 500 rows"),
            ("split on a short series", edited(500), ["--split", "test"], "only 500 rows"),
        ]:
            with self.subTest(name):
                csv = self.dir / "s.csv"
                csv.write_text(text)
                windows = self.dir / "w.f32"
                windows.write_bytes(b"older windows")  # must survive a failed run unchanged
                before = self.snapshot()
                result = run_tool("make_windows", "--csv", csv, *choice, "--windows", windows)
                self.assertFailsCleanly(result, fragment, before)

    def test_unwritable_truth_writes_no_windows_either(self) -> None:
        csv = write_csv(self.dir / "s.csv", 500)
        before = self.snapshot()
        result = run_tool("make_windows", "--csv", csv, "--rows", "400:500", "--windows", self.dir / "w.f32",
                          "--truth", self.dir / "missing" / "t.f32")
        self.assertFailsCleanly(result, "cannot write", before)


if __name__ == "__main__":
    unittest.main()
