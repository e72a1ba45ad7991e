"""splits through the tools: make_windows writes the split record and every later tool reads its rows
from it, and a record refused against a CSV or a forecast record that says otherwise."""

from __future__ import annotations

import json
import unittest
import zlib
from datetime import datetime, timedelta
from pathlib import Path

import numpy as np

from morv_patchtst.series import splits
from morv_patchtst.tests.fixtures import NAMES, ToolTest, coded, csv_lines, run_tool, write_csv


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
        for names, n, step in [(["north", "south", "east"], 2000, timedelta(hours=1)),
                               (["y"], 1500, timedelta(days=1))]:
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


if __name__ == "__main__":
    unittest.main()
