"""Window choice (split, rows, last) and CSV reading."""

from __future__ import annotations

import unittest

import numpy as np

from datatools import ett
from datatools.tests.fixtures import ToolTest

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
                with self.assertRaises(ett.DataError) as caught:
                    ett.choose_windows(n_rows, **kwargs)
                self.assertIn(fragment, str(caught.exception))


class ReadSeriesTest(ToolTest):
    HEADER = "date,HUFL,HULL,MUFL,MULL,LUFL,LULL,OT\n"

    def test_reads_values_names_and_lines(self) -> None:
        path = self.dir / "s.csv"
        # A byte-order mark and blank lines, as spreadsheet exports have them.
        path.write_text("\ufeff" + self.HEADER + "2016-07-01 00:00:00,1,2,3,4,5,6,7.5\n\n"
                        "2016-07-01 01:00:00,-1,0.1,3e2,4,5,6,7\n\n", encoding="utf-8")
        s = ett.read_series(str(path))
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
            ("not finite", self.HEADER + row + row.replace(",5,", ",nan,"), "line 3: value 'nan' in column LUFL"),
            ("float32 overflow", self.HEADER + row.replace(",7\n", ",1e39\n"), "line 2: value '1e39' in column OT"),
        ]:
            with self.subTest(name):
                path = self.dir / "bad.csv"
                path.write_text(text)
                with self.assertRaises(ett.DataError) as caught:
                    ett.read_series(str(path))
                self.assertIn(fragment, str(caught.exception))

    def test_train_scale_is_population_std_of_the_train_rows(self) -> None:
        values = np.full((10, 7), 50.0, dtype=np.float32)
        values[:4] = np.array([1, 3, 1, 3], dtype=np.float32)[:, None]  # mean 2, population std 1
        mean, std = ett.train_scale(values, (0, 4))
        np.testing.assert_array_equal(mean, 2.0)
        np.testing.assert_array_equal(std, 1.0)


if __name__ == "__main__":
    unittest.main()
