"""splits: the split of a series as a table of cases, the split record written and read back (a damaged
one refused), and the options a record settles refused when they say otherwise."""

from __future__ import annotations

import argparse
import json
import os
import tempfile
import unittest
import zlib
from datetime import datetime, timedelta
from pathlib import Path

import numpy as np

from morv_patchtst.core.errors import ToolError
from morv_patchtst.series import ett, files, splits
from morv_patchtst.series.choice import WindowRequest, add_window_choice, series_choice
from morv_patchtst.tests.fixtures import NAMES, ToolTest, coded, csv_lines, run_tool, write_csv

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


def engine_forecasts(windows: np.ndarray) -> np.ndarray | None:
    """The engine's forecasts of (n, 336, K) windows, or None where it is not built."""
    try:
        import morv_patchtst
        return np.asarray(morv_patchtst.Forecaster("ETTh1").predict(windows), dtype="<f4")
    except (ImportError, OSError, RuntimeError):
        return None


class RoundTripTest(ToolTest):
    """make_windows writes the record; every later tool takes --split-record and no row range."""

    def series(self, n: int, names: list[str], step: timedelta) -> tuple[Path, np.ndarray]:
        rng = np.random.default_rng(len(names))
        t = np.arange(n)[:, None]
        values = (np.sin(2 * np.pi * t / 24 + np.arange(len(names))) * (5 + np.arange(len(names)))
                  + rng.normal(0, 1, (n, len(names)))).round(3)
        lines = ["date," + ",".join(names)]
        start = datetime(2020, 1, 1)
        lines += [f"{(start + step * r).isoformat(' ')}," + ",".join(repr(float(x)) for x in values[r])
                  for r in range(n)]
        path = self.dir / "series.csv"
        path.write_text("\n".join(lines) + "\n")
        return path, values.astype(np.float32)

    def windows_of(self, csv: Path, split: str) -> tuple[Path, Path, Path]:
        d = self.dir
        w, t = d / f"{split}.bin", d / f"{split}-truth.bin"
        self.assertSucceeds(run_tool("make_windows", "--csv", csv, "--split", split, "--windows", w, "--truth", t))
        return w, t, Path(splits.record_path(str(w)))

    def forecast(self, windows: Path, k: int, path: Path) -> np.ndarray:
        w = np.fromfile(windows, "<f4").reshape(-1, 336, k)
        f = engine_forecasts(w) if k == 3 else None
        if f is None:  # the seasonal naive forecast stands in for the engine
            f = w[:, 336 - 24 + np.arange(96) % 24, :]
        f.astype("<f4").tofile(path)
        return f

    def test_round_trip_on_series_of_three_and_of_one(self) -> None:
        d = self.dir
        for names, n, step in [(["north", "south", "east"], 2000, timedelta(hours=1)), (["y"], 1500, timedelta(days=1))]:
            k = len(names)
            with self.subTest(variables=k):
                csv, values = self.series(n, names, step)
                train_end, val_end = n * 6 // 10, n * 8 // 10
                val_w, val_t, val_rec = self.windows_of(csv, "val")
                test_w, test_t, test_rec = self.windows_of(csv, "test")
                record = splits.read_record(str(test_rec))
                self.assertEqual((record.csv, record.variables, record.scale_rows, record.split.test),
                                 (str(csv.resolve()), k, (0, train_end), (val_end, n)))
                val_f, test_f = d / "val-f.bin", d / "test-f.bin"
                self.forecast(val_w, k, val_f)
                forecast = self.forecast(test_w, k, test_f)
                truth = np.fromfile(test_t, "<f4").reshape(-1, 96, k)
                np.testing.assert_array_equal(truth[0], values[val_end:val_end + 96])

                # evaluate: standardised by the train rows' spread, computed here from the values written
                result = run_tool("evaluate", "--forecast", test_f, "--truth", test_t, "--split-record", test_rec,
                                  "--json")
                self.assertSucceeds(result)
                scores = json.loads(result.stdout)
                std = values[:train_end].astype(np.float64).std(axis=0)
                err = (forecast.astype(np.float64) - truth) / std
                self.assertEqual(list(scores["per_variable"]), names)
                self.assertAlmostEqual(scores["mse"], float((err ** 2).mean()), places=9)

                cal = d / "cal.json"
                self.assertSucceeds(run_tool("intervals", "calibrate", "--forecast", val_f, "--truth", val_t,
                                             "--split-record", val_rec, "--out", cal))
                made = json.loads(cal.read_text())
                self.assertEqual((made["variables"], made["series"]["scale_rows"], made["series"]["forecast_rows"]),
                                 (k, [0, train_end], [train_end, val_end]))
                lo, hi = d / "lo.bin", d / "hi.bin"
                self.assertSucceeds(run_tool("intervals", "apply", "--forecast", test_f, "--calibration", cal,
                                             "--level", "0.8", "--split-record", test_rec, "--lower", lo,
                                             "--upper", hi))
                self.assertEqual(lo.stat().st_size, test_f.stat().st_size)
                coverage = run_tool("intervals", "coverage", "--truth", test_t, "--forecast", test_f,
                                    "--calibration", cal, "--split-record", test_rec, "--json")
                self.assertSucceeds(coverage)
                self.assertEqual(list(json.loads(coverage.stdout)["intervals"][0]["per_variable"]), names)
                bounds = run_tool("intervals", "coverage", "--truth", test_t, "--lower", lo, "--upper", hi,
                                  "--split-record", test_rec, "--json")
                self.assertSucceeds(bounds)
                self.assertEqual(json.loads(bounds.stdout)["intervals"][0]["coverage"],
                                 json.loads(coverage.stdout)["intervals"][0]["coverage"])

                for args in (["--windows", test_w, "--index", 3, "--calibration", cal, "--level", "0.8"],
                             ["--errors", "--vars", ",".join(map(str, range(k)))]):
                    self.assertSucceeds(run_tool("plot", "--forecast", test_f, "--truth", test_t,
                                                 "--split-record", test_rec, *args, "--out", d / "p.png"))
                self.assertSucceeds(run_tool("forecast_csv", "--forecast", test_f, "--split-record", test_rec,
                                             "--out", d / "f.csv"))
                self.assertEqual((d / "f.csv").read_text().splitlines()[0], ",".join(["window", "date", *names]))

                forecast[:10].tofile(d / "short-f.bin")
                truth[:10].tofile(d / "short-t.bin")
                before = self.snapshot()
                for name, args, fragment in [
                    ("another scale", ["evaluate", "--forecast", test_f, "--truth", test_t, "--split-record", test_rec,
                                       "--scale-from-train-rows", "0:500"],
                     f"--scale-from-train-rows 0:500 contradicts {test_rec}, whose scale rows are 0:{train_end}"),
                    ("another split", ["plot", "--forecast", test_f, "--truth", test_t, "--errors", "--split-record",
                                       test_rec, "--split", "val", "--out", d / "q.png"], "--split val contradicts"),
                    ("coverage of the calibration's own windows",
                     ["intervals", "coverage", "--truth", val_t, "--forecast", val_f, "--calibration", cal,
                      "--split-record", val_rec], f"was calibrated on the windows forecasting rows "
                                                  f"{train_end}:{val_end}"),
                    ("forecasts of other windows", ["evaluate", "--forecast", d / "short-f.bin", "--truth",
                                                    d / "short-t.bin", "--split-record", test_rec],
                     f"short-f.bin holds 10 forecasts but test split (forecast rows {val_end}:{n}) of {csv.resolve()} "
                     f"gives {n - val_end - 95} windows"),
                    ("K beyond the series", ["plot", "--forecast", test_f, "--truth", test_t, "--errors",
                                             "--split-record", test_rec, "--vars", str(k), "--out", d / "q.png"],
                     f"variables are numbered 0 to {k - 1}"),
                ]:
                    with self.subTest(name):
                        result = run_tool(*args)
                        if "numbered" in fragment:
                            self.assertEqual(result.returncode, 2, result.stderr)
                            self.assertIn(fragment, result.stderr)
                        else:
                            self.assertFailsCleanly(result, fragment, before)

    def test_reading_options_reach_every_tool(self) -> None:
        # A long CSV of two weekly series with a gap: the tools read it with --long, --freq and
        # --fill as make_windows did, or take them from the record, which no option may contradict.
        d = self.dir
        csv, values = self.series(1200, ["a", "b"], timedelta(weeks=1))
        head, *rows = csv.read_text().splitlines()
        long_rows = [f"{name},{row.split(',')[0]},{'' if (r, i) == (700, 1) else row.split(',')[1 + i]}"
                     for i, name in enumerate(["a", "b"]) for r, row in enumerate(rows)]
        long_csv = d / "long.csv"
        long_csv.write_text("id,week,y\n" + "\n".join(long_rows) + "\n")
        reading = ["--long", "id,week,y", "--fill", "interpolate"]
        w, t = d / "w.bin", d / "t.bin"
        self.assertSucceeds(run_tool("make_windows", "--csv", long_csv, *reading, "--split", "test", "--windows", w,
                                     "--truth", t))
        record = Path(splits.record_path(str(w)))
        f = d / "f.bin"
        self.forecast(w, 2, f)
        by_record = run_tool("evaluate", "--forecast", f, "--truth", t, "--split-record", record, "--json")
        self.assertSucceeds(by_record)
        by_options = run_tool("evaluate", "--forecast", f, "--truth", t, "--csv", long_csv, *reading, "--json")
        self.assertSucceeds(by_options)
        self.assertEqual(json.loads(by_options.stdout), json.loads(by_record.stdout))
        self.assertEqual(list(json.loads(by_record.stdout)["per_variable"]), ["a", "b"])
        for tool in (["intervals", "calibrate", "--forecast", f, "--truth", t, "--out", d / "cal.json"],
                     ["plot", "--forecast", f, "--truth", t, "--errors", "--out", d / "p.png"]):
            with self.subTest(tool[0]):
                self.assertSucceeds(run_tool(*tool, "--csv", long_csv, *reading, "--split", "test"))
        before = self.snapshot()
        for name, args, fragment in [
            ("without them", ["evaluate", "--forecast", f, "--truth", t, "--csv", long_csv],
             "is not a valid date"),
            ("gap unfilled", ["evaluate", "--forecast", f, "--truth", t, "--csv", long_csv, "--long", "id,week,y"],
             "is missing"),
            ("against the record", ["evaluate", "--forecast", f, "--truth", t, "--split-record", record, "--freq", "D"],
             f"--long, --freq and --fill contradict {record}, made with --long id,week,y --fill interpolate"),
        ]:
            with self.subTest(name):
                self.assertFailsCleanly(run_tool(*args), fragment, before)

    def test_calibration_on_other_scale_rows_refused(self) -> None:
        d = self.dir
        csv, _ = self.series(2000, ["a", "b"], timedelta(hours=1))
        val_w, val_t, _ = self.windows_of(csv, "val")
        test_w, test_t, test_rec = self.windows_of(csv, "test")
        self.forecast(val_w, 2, d / "val-f.bin")
        self.forecast(test_w, 2, d / "test-f.bin")
        self.assertSucceeds(run_tool("intervals", "calibrate", "--forecast", d / "val-f.bin", "--truth", val_t,
                                     "--csv", csv, "--scale-from-train-rows", "0:500", "--out", d / "cal.json"))
        before = self.snapshot()
        for name, args in [
            ("apply", ["apply", "--forecast", d / "test-f.bin", "--calibration", d / "cal.json", "--level", "0.8",
                       "--lower", d / "lo.bin", "--upper", d / "hi.bin"]),
            ("coverage", ["coverage", "--truth", test_t, "--forecast", d / "test-f.bin", "--calibration",
                          d / "cal.json"]),
        ]:
            with self.subTest(name):
                self.assertFailsCleanly(run_tool("intervals", *args, "--split-record", test_rec),
                                        f"the scale rows 0:1200 of {test_rec} contradict {d / 'cal.json'}, "
                                        "calibrated on the scale of rows 0:500", before)
        with self.subTest("an old calibration file, without the rows of its windows, still loads"):
            self.assertSucceeds(run_tool("intervals", "apply", "--forecast", d / "test-f.bin", "--calibration",
                                         d / "cal.json", "--csv", csv, "--level", "0.8", "--lower", d / "lo.bin",
                                         "--upper", d / "hi.bin"))


class RecordAgainstItsCsvTest(ToolTest):
    """Every tool that takes a record checks it against its CSV: a CSV changed since make_windows, or a
    record edited by hand, is refused instead of lending its dates, choice and scale to other rows."""

    def setUp(self) -> None:
        super().setUp()
        self.csv = write_csv(self.dir / "s.csv", 1000)  # hourly, 7 columns, 60/20/20: test rows 800:1000

    def made(self, *choice: object, truth: bool = False) -> Path:
        """The record make_windows writes for the choice (and the truth file t.f32 if asked)."""
        windows = self.dir / "w.f32"
        extra = ["--truth", self.dir / "t.f32"] if truth else []
        self.assertSucceeds(run_tool("make_windows", "--csv", self.csv, *choice, "--windows", windows, *extra))
        return Path(splits.record_path(str(windows)))

    def test_forecast_csv_refuses_a_changed_csv_or_an_edited_record(self) -> None:
        record = self.made("--last", 2)
        written, original = json.loads(record.read_text()), self.csv.read_text()
        np.zeros((2, 96, 7), "<f4").tofile(self.dir / "f.f32")
        value_changed = original.replace(",4990.0,", ",4990.5,")  # row 499
        self.assertNotEqual(value_changed, original)
        later = "\n".join(csv_lines(1000, lambda r, v: coded(r + 10, v), start=datetime(2016, 7, 1, 10))) + "\n"

        def edit(**changes):
            def change(data: dict) -> None:
                for key, value in changes.items():
                    if key in ("choice", "count"):
                        data["windows"][key] = value
                    else:
                        data[key] = value
            return change

        csv, r = self.csv, record
        # (case, CSV text, change to the record, message)
        for name, text, change, fragment in [
            ("rows appended", "\n".join(csv_lines(1010)) + "\n", edit(),
             f"{csv} has 1010 rows of {', '.join(NAMES)} but {r} was made from 1000 rows"),
            ("as many rows, the oldest dropped and newer added", later, edit(),
             f"{csv} has changed since {r} was made from it (other dates or values in its 1000 rows): "
             "run make_windows again"),
            ("one value changed", value_changed, edit(), f"{csv} has changed since {r} was made from it"),
            ("columns reordered in the record", original, edit(columns=[NAMES[1], NAMES[0], *NAMES[2:]]),
             f"but {r} was made from 1000 rows of HULL, HUFL, MUFL"),
            ("another choice in the record", original, edit(choice={"rows": [900, 997]}),
             f"{r}: --rows 900:997 picks 2 windows from row 564 of {csv} (rows 900:997), not the 2 from row 663 "
             "(last 2 windows) it records: run make_windows again"),
            ("another count in the record", original, edit(count=3),
             f"{r}: --last 2 picks 2 windows from row 663 of {csv} (last 2 windows), not the 3 from row 663"),
            ("other scale rows in the record", original, edit(scale_rows=[0, 500]),
             '"scale_rows" must be the train rows of "split", 0:600, found 0:500'),
        ]:
            with self.subTest(name):
                csv.write_text(text)
                data = json.loads(json.dumps(written))
                change(data)
                record.write_text(json.dumps(data))
                before = self.snapshot()
                result = run_tool("forecast_csv", "--forecast", self.dir / "f.f32", "--split-record", record,
                                  "--out", self.dir / "f.csv")
                self.assertFailsCleanly(result, fragment, before)

        with self.subTest("a record written before records held a digest still loads, with a note"):
            csv.write_text(original)
            old = {k: v for k, v in written.items() if k != "series_sha256"}
            record.write_text(json.dumps(old))
            result = run_tool("forecast_csv", "--forecast", self.dir / "f.f32", "--split-record", record,
                              "--out", self.dir / "f.csv")
            self.assertSucceeds(result)
            self.assertIn(f"note: {r} holds no digest of {csv}: its dates and values are not checked", result.stderr)

    def test_every_tool_refuses_a_csv_with_other_values_in_as_many_rows(self) -> None:
        record = self.made("--split", "test", truth=True)
        d = self.dir
        truth = np.fromfile(d / "t.f32", "<f4")
        truth.tofile(d / "f.f32")
        (truth - 1).tofile(d / "lo.f32")
        (truth + 1).tofile(d / "hi.f32")
        self.assertSucceeds(run_tool("evaluate", "--forecast", d / "f.f32", "--truth", d / "t.f32",
                                     "--split-record", record))
        self.csv.write_text(self.csv.read_text().replace(",50.0,", ",50.5,"))  # row 5, a train row
        before = self.snapshot()
        for tool in (["evaluate", "--forecast", d / "f.f32", "--truth", d / "t.f32"],
                     ["intervals", "calibrate", "--forecast", d / "f.f32", "--truth", d / "t.f32", "--out",
                      d / "cal.json"],
                     ["intervals", "coverage", "--truth", d / "t.f32", "--lower", d / "lo.f32", "--upper",
                      d / "hi.f32"],
                     ["plot", "--forecast", d / "f.f32", "--truth", d / "t.f32", "--errors", "--out", d / "p.png"]):
            with self.subTest(tool[:2]):
                self.assertFailsCleanly(run_tool(*tool, "--split-record", record),
                                        f"{self.csv} has changed since {record} was made from it", before)

    def test_a_forecast_record_settles_k_and_h_for_every_tool(self) -> None:
        # morv-forecast writes F.forecast.json beside its forecasts F: the series per step and the steps it
        # wrote, and F's size and CRC-32, so that a record left behind by another run does not count.
        record = self.made("--split", "test", truth=True)  # 105 windows
        d = self.dir
        f, t = d / "f.f32", d / "t.f32"
        np.fromfile(t, "<f4").tofile(f)
        self.assertSucceeds(run_tool("intervals", "calibrate", "--forecast", f, "--truth", t, "--csv", self.csv,
                                     "--out", d / "cal.json"))
        data = f.read_bytes()

        def beside(vars_: int, horizon: int, crc: int = zlib.crc32(data)) -> None:
            Path(f"{f}.forecast.json").write_text(json.dumps(
                {"program": "morv-forecast", "network": "ETTh1", "windows_file": "w.f32",
                 "windows": len(data) // (4 * vars_ * horizon), "vars": vars_, "horizon": horizon,
                 "bytes": len(data), "crc32": crc}))

        # K = 1: the 105 windows of 7 series read as 735 of one give a file of the very same size.
        beside(1, 96)
        before = self.snapshot()
        k_message = f"{f}: {f}.forecast.json says morv-forecast wrote 1 series per step (--vars 1), but it is read as 7"
        for tool in (["forecast_csv", "--forecast", f, "--out", d / "f.csv"],
                     ["evaluate", "--forecast", f, "--truth", t],
                     ["intervals", "calibrate", "--forecast", f, "--truth", t, "--out", d / "cal2.json"],
                     ["intervals", "apply", "--forecast", f, "--calibration", d / "cal.json", "--level", "0.8",
                      "--lower", d / "lo.f32", "--upper", d / "hi.f32"],
                     ["intervals", "coverage", "--truth", t, "--forecast", f, "--calibration", d / "cal.json"],
                     ["plot", "--forecast", f, "--truth", t, "--errors", "--out", d / "p.png"]):
            with self.subTest(tool[:2]):
                self.assertFailsCleanly(run_tool(*tool, "--split-record", record), k_message, before)
        evaluate = ["evaluate", "--forecast", f, "--truth", t, "--split-record", record]
        with self.subTest("another horizon"):
            beside(7, 24)
            # H is the record's: the 105 windows of 96 steps are 420 forecasts of 24, more than the truth holds.
            self.assertFailsCleanly(run_tool(*evaluate), f"{f} holds 420 windows but {t} holds 105", self.snapshot())
            self.assertFailsCleanly(run_tool(*evaluate, "--horizon", "96"),
                                    f"{f}: {f}.forecast.json says morv-forecast wrote 24 steps per forecast "
                                    "(--horizon 24), but it is read as forecasts of 96 steps", self.snapshot())
        with self.subTest("a record of other bytes is left aside"):
            beside(1, 96, crc=zlib.crc32(data) ^ 1)
            self.assertSucceeds(run_tool(*evaluate))
