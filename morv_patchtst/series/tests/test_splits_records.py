"""splits: the split of a series as a table of cases, the split record written and read back (a damaged
one refused), and the options a record settles refused when they say otherwise."""

from __future__ import annotations

import argparse
import json
import os
import tempfile
import unittest
from datetime import timedelta
from pathlib import Path

import numpy as np

from morv_patchtst.core.errors import ToolError
from morv_patchtst.series import ett, files, splits
from morv_patchtst.series.choice import WindowRequest, add_window_choice, series_choice

ETT = list(splits.ETT_COLUMNS)
HOUR, QUARTER, DAY = timedelta(hours=1), timedelta(minutes=15), timedelta(days=1)


class SeriesSplitTest(unittest.TestCase):
    def test_split_by_kind_of_series_and_length(self) -> None:
        # Expected rows worked out by hand: ETT's published split, or floor(n x 0.6), floor(n x 0.8), n;
        # with --test-rows N the N last rows, and floor(3/4) of the rest for training.
        for name, n, columns, freq, test_rows, expected, how in [
            ("ETTh file", 17420, ETT, HOUR, None, ((0, 8640), (8640, 11520), (11520, 14400)), "ETT split"),
            ("ETTh as an alias", 14400, ETT, "h", None, ((0, 8640), (8640, 11520), (11520, 14400)), "ETT split"),
            ("ETT step unknown", 17420, ETT, None, None, ((0, 8640), (8640, 11520), (11520, 14400)), "ETT split"),
            ("ETTm file", 69680, ETT, QUARTER, None, ((0, 34560), (34560, 46080), (46080, 57600)),
             "ETT split (15-minute rows)"),
            ("short ETT-named hourly", 10000, ETT, HOUR, None, ((0, 6000), (6000, 8000), (8000, 10000)),
             "proportions 60/20/20"),
            ("short ETT-named 15-minute", 20000, ETT, QUARTER, None, ((0, 12000), (12000, 16000), (16000, 20000)),
             "proportions 60/20/20"),
            ("ETT names, daily", 17420, ETT, DAY, None, ((0, 10452), (10452, 13936), (13936, 17420)),
             "proportions 60/20/20"),
            ("other, ETT length", 17420, ["a", "b", "c"], HOUR, None, ((0, 10452), (10452, 13936), (13936, 17420)),
             "proportions 60/20/20"),
            ("other, 1001 rows", 1001, ["y"], DAY, None, ((0, 600), (600, 800), (800, 1001)), "proportions 60/20/20"),
            ("other, shortest", 720, ["y"], None, None, ((0, 432), (432, 576), (576, 720)), "proportions 60/20/20"),
            ("test rows", 5000, ["a", "b"], HOUR, 500, ((0, 3375), (3375, 4500), (4500, 5000)), "--test-rows 500"),
            ("test rows on ETT", 17420, ETT, HOUR, 2000, ((0, 11565), (11565, 15420), (15420, 17420)),
             "--test-rows 2000"),
        ]:
            with self.subTest(name):
                s = splits.series_split(n, columns, freq, test_rows)
                self.assertEqual((s.train, s.val, s.test), expected)
                self.assertEqual(s.how, how)
                self.assertEqual(s.scale_rows, s.train)

    def test_proportions_are_trainings_rows(self) -> None:
        # Networks trained on a series keep their rows: training cut a short series at the ETT
        # split's proportions, train rows 0 to n * 8640 // 14400, validation to n * 11520 // 14400.
        for n in (720, 999, 2500, 4321, 14399):
            with self.subTest(rows=n):
                s = splits.series_split(n, ["y"], None)
                self.assertEqual((s.train, s.val), ((0, n * 8640 // 14400), (n * 8640 // 14400, n * 11520 // 14400)))

    def test_too_few_rows_refused(self) -> None:
        for name, n, test_rows, fragment in [
            ("one row short of a split", 719, None, "too few rows to split: the series has only 719 rows"),
            ("test rows hold no window", 5000, 95, "the test rows hold no window"),
            ("test rows leave too little", 900, 400, "train rows hold no window"),
            ("test rows are the series", 800, 800, "--test-rows 800: the series has only 800 rows"),
        ]:
            with self.subTest(name), self.assertRaises(ToolError) as caught:
                splits.series_split(n, ["y"], HOUR, test_rows)
            self.assertIn(fragment, str(caught.exception))
            self.assertNotIn("\n", str(caught.exception))

    def test_every_split_of_the_shortest_series_holds_a_window(self) -> None:
        values = np.zeros((720, 1), np.float32)
        series = files.Series(dates=[""] * 720, values=values, columns=["y"], step=HOUR)
        for split in splits.SPLIT_NAMES:
            with self.subTest(split):
                self.assertGreaterEqual(len(WindowRequest(split=split).choose(series).starts), 1)

    def test_ett_windows_are_those_of_the_standard_split(self) -> None:
        # ETT results stay as they were: the same windows as the fixed split gave.
        series = files.Series(dates=[""] * 17420, values=np.zeros((17420, 7), np.float32), columns=ETT, step=HOUR)
        for split in splits.SPLIT_NAMES:
            with self.subTest(split):
                choice = WindowRequest(split=split).choose(series)
                np.testing.assert_array_equal(choice.starts, ett.split_starts(17420, split))
                lo, hi = ett.split_rows(split)
                self.assertEqual(choice.label, f"{split} split (forecast rows {lo}:{hi})")


def a_record(csv: str = "/data/s.csv", n: int = 5000, columns: list[str] | None = None,
             test_rows: int | None = None) -> splits.SplitRecord:
    columns = columns or ["a", "b", "c"]
    split = splits.series_split(n, columns, "h", test_rows)
    return splits.SplitRecord(csv=csv, rows=n, columns=columns, freq="h", split=split, scale_rows=split.train,
                              choice={"split": "test"}, label=f"test split (forecast rows {split.test[0]}:{n})",
                              windows=split.test[1] - split.test[0] - 95, first_start=split.test[0] - 336,
                              has_truth=True, test_rows=test_rows)


class RecordTest(unittest.TestCase):
    def setUp(self) -> None:
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = Path(tmp.name)

    def test_written_record_reads_back_the_same(self) -> None:
        for record in (a_record(), a_record(test_rows=700), a_record(columns=["y"])):
            with self.subTest(test_rows=record.test_rows, variables=record.variables):
                path = str(self.dir / "w.bin.split.json")
                splits.write_record(path, record)
                self.assertEqual(splits.read_record(path), record)

    def test_record_path_is_beside_the_windows(self) -> None:
        self.assertEqual(splits.record_path("/x/test.bin"), "/x/test.bin.split.json")

    def test_damaged_or_foreign_records_refused(self) -> None:
        good = a_record().as_json()

        def edited(**changes) -> dict:
            data = json.loads(json.dumps(good))
            for key, value in changes.items():
                if value is KeyError:
                    del data[key]
                else:
                    data[key] = value
            return data

        moved_split = dict(good["split"], train=[0, 2999], val=[2999, 4000])
        for name, content, fragment in [
            ("not JSON", "{", "not a split record (not JSON)"),
            ("a calibration", json.dumps({"kind": "morv-patchtst split conformal calibration"}),
             "not a split record made by morv_patchtst.make_windows"),
            ("no csv", json.dumps(edited(csv=KeyError)), 'a damaged split record: no "csv"'),
            ("relative csv", json.dumps(edited(csv="s.csv")), '"csv" must be the absolute path'),
            ("variables disagree", json.dumps(edited(variables=7)), '"variables" is 7 but "columns" names 3'),
            ("rows past the end", json.dumps(edited(scale_rows=[0, 6000])), '"scale_rows" must be rows A:B'),
            ("split not the rule's", json.dumps(edited(split=moved_split)), '"split" is not the split of 5000 rows'),
            ("two choices", json.dumps(edited(windows=dict(good["windows"], choice={"split": "test", "last": 1}))),
             '"windows"["choice"] must be one of split, rows and last'),
            ("negative count", json.dumps(edited(windows=dict(good["windows"], count=-1))),
             '"windows"["count"] must be a whole number of at least 1'),
            ("scale rows not the train rows", json.dumps(edited(scale_rows=[0, 2000])),
             '"scale_rows" must be the train rows of "split", 0:3000, found 0:2000'),
            ("an unknown reading option", json.dumps(edited(format={"colour": "red"})),
             '"format" has "colour", which is none of "long", "freq" and "fill"'),
            ("an unknown calendar", json.dumps(edited(format={"freq": "bogus"})),
             '"format"["freq"]: \'bogus\' is not a pandas frequency'),
            ("an unknown fill", json.dumps(edited(format={"fill": "bogus"})),
             '"format"["fill"] must be "interpolate", found "bogus"'),
            ("two long names", json.dumps(edited(format={"long": ["id", "y"]})),
             '"format"["long"] must be three different column names, found ["id", "y"]'),
            ("a digest that is none", json.dumps(edited(series_sha256="abc")),
             '"series_sha256" must be 64 hexadecimal digits or null, found "abc"'),
        ]:
            with self.subTest(name):
                path = self.dir / "r.json"
                path.write_text(content)
                with self.assertRaises(ToolError) as caught:
                    splits.read_record(str(path))
                self.assertIn(fragment, str(caught.exception))
                self.assertTrue(str(caught.exception).startswith(str(path)))


class SeriesChoiceTest(unittest.TestCase):
    """Options a record settles: taken from it when left out, refused when they say otherwise."""

    def setUp(self) -> None:
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = Path(tmp.name)
        self.csv = self.dir / "s.csv"
        self.csv.write_text("")
        self.record = str(self.dir / "w.bin.split.json")
        splits.write_record(self.record, a_record(str(self.csv)))
        self.parser = argparse.ArgumentParser()
        self.parser.add_argument("--csv")
        self.parser.add_argument("--scale-from-train-rows", type=lambda t: tuple(map(int, t.split(":"))))
        add_window_choice(self.parser, record=True)

    def choice(self, *args: str):
        return series_choice(self.parser.parse_args(["--split-record", self.record, *args]))

    def test_record_gives_what_was_left_out(self) -> None:
        for args in ([], ["--csv", str(self.csv)], ["--split", "test"], ["--scale-from-train-rows", "0:3000"]):
            with self.subTest(args=args):
                got = self.choice(*args)
                self.assertEqual((got.csv, got.request, got.scale_rows, got.variables),
                                 (str(self.csv), WindowRequest(split="test"), (0, 3000), 3))

    def test_contradicting_options_refused(self) -> None:
        other = self.dir / "other.csv"
        other.write_text("")
        for args, fragment in [
            (["--csv", str(other)], f"--csv {other} contradicts {self.record}, made from {self.csv}"),
            (["--split", "val"], f"--split val contradicts {self.record}, whose windows are test split"),
            (["--last", "1"], "--last 1 contradicts"),
            (["--scale-from-train-rows", "0:8640"],
             f"--scale-from-train-rows 0:8640 contradicts {self.record}, whose scale rows are 0:3000"),
            (["--test-rows", "500"], f"--test-rows 500 contradicts {self.record}, made with no --test-rows"),
        ]:
            with self.subTest(args=args), self.assertRaises(ToolError) as caught:
                self.choice(*args)
            self.assertIn(fragment, str(caught.exception))

    def test_same_csv_through_a_link_is_no_contradiction(self) -> None:
        link = self.dir / "link.csv"
        os.symlink(self.csv, link)
        self.assertEqual(self.choice("--csv", str(link)).csv, str(self.csv))


if __name__ == "__main__":
    unittest.main()
