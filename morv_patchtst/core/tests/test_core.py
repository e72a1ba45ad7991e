"""The shared core on its own: argument types, checks, batch files, the run wrapper, synthetic windows."""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import tempfile
import unittest
import zlib
from pathlib import Path

import numpy as np

from morv_patchtst.core import agreement, checks, cli, floatfile, synthetic
from morv_patchtst.core.arguments import finite_number, positive_int, row_range, whole_number
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import FORECAST_BYTES, N_VARS, PRED_LEN, SEQ_LEN, WINDOW_BYTES

REPO = Path(__file__).resolve().parents[3]


class ArgumentTypeTest(unittest.TestCase):
    def test_values_and_refusals(self) -> None:
        # (type, text, the value, or the refusal's message)
        cases = [
            (row_range, "3:10", (3, 10)),
            (row_range, "3", "'3' is not a row range A:B"),
            (row_range, "a:b", "'a:b' is not a row range A:B"),
            (row_range, "5:5", "'5:5': a row range A:B needs 0 <= A < B"),
            (row_range, "-1:4", "'-1:4': a row range A:B needs 0 <= A < B"),
            (positive_int, "7", 7),
            (positive_int, "0", "'0': at least 1 is needed"),
            (positive_int, "1.5", "'1.5' is not a whole number"),
            (whole_number(0), "0", 0),
            (whole_number(0), "-1", "'-1': at least 0 is needed"),
            (whole_number(0, need="window numbers start at 0"), "-2", "'-2': window numbers start at 0"),
            (whole_number(1, 4), "4", 4),
            (whole_number(1, 4), "5", "'5': a whole number from 1 to 4 is needed"),
            (whole_number(1, 4, why_high="; more is slower"), "5",
             "'5': a whole number from 1 to 4 is needed; more is slower"),
            (whole_number(1, 4, why_high="; more is slower"), "0", "'0': a whole number from 1 to 4 is needed"),
            (whole_number(0, need="a whole number of at least 0 is needed"), "-1",
             "'-1': a whole number of at least 0 is needed"),
            (finite_number(0, low_allowed=False), "2e-4", 2e-4),
            (finite_number(0, low_allowed=False), "0", "'0': a finite number above 0 is needed"),
            (finite_number(0, low_allowed=False), "inf", "'inf': a finite number above 0 is needed"),
            (finite_number(0, low_allowed=False), "x", "'x' is not a number"),
            (finite_number(0, low_allowed=True), "0", 0.0),
            (finite_number(0, low_allowed=True), "-0.5", "'-0.5': a finite number of at least 0 is needed"),
            (finite_number(0, 1, low_allowed=True), "1", "'1': a number x with 0 <= x < 1 is needed"),
            (finite_number(0, 1, low_allowed=False), "nan", "'nan': a number x with 0 < x < 1 is needed"),
            (finite_number(0, low_allowed=False, unit="seconds"), "2.5", 2.5),
            (finite_number(0, low_allowed=False, unit="seconds"), "soon", "'soon' is not a number of seconds"),
            (finite_number(0, low_allowed=False, unit="seconds"), "-1",
             "'-1': a finite number of seconds above 0 is needed"),
        ]
        for parse, text, expected in cases:
            with self.subTest(text=text, expected=expected):
                if isinstance(expected, str):
                    with self.assertRaises(argparse.ArgumentTypeError) as caught:
                        parse(text)
                    self.assertEqual(str(caught.exception), expected)
                else:
                    self.assertEqual(parse(text), expected)


class ChecksTest(unittest.TestCase):
    def refusal(self, check, *args) -> str:
        with self.assertRaises(ToolError) as caught:
            check(*args)
        return str(caught.exception)

    def test_finite_over_a_batch_and_in_one_window(self) -> None:
        batch = np.zeros((3, PRED_LEN, N_VARS), dtype=np.float32)
        checks.check_finite("f.bin", batch)
        batch[1, 5, 2], batch[2, 0, 0] = np.inf, np.nan
        self.assertEqual(self.refusal(checks.check_finite, "f.bin", batch),
                         "f.bin: 2 values are not finite, the first at window 1, step 5, variable 2")
        self.assertEqual(self.refusal(checks.check_finite, "f.bin", batch[2], 2),
                         "f.bin: window 2 has values that are not finite, the first at step 0, variable 0")
        checks.check_finite("f.bin", batch[0], 0)

    def test_counts(self) -> None:
        one, two = np.zeros((1, 2)), np.zeros((2, 2))
        checks.same_counts([("a", two), ("b", two), ("c", two)])
        self.assertEqual(self.refusal(checks.same_counts, [("a", two), ("b", two), ("c", one)]),
                         "a holds 2 windows but c holds 1")
        checks.matches_choice("f.bin", 3, "forecasts", "last 3 windows", "s.csv", 3)
        self.assertEqual(self.refusal(checks.matches_choice, "f.bin", 3, "forecasts", "last 4 windows", "s.csv", 4),
                         "f.bin holds 3 forecasts but last 4 windows of s.csv gives 4 windows")

    def test_columns_without_spread(self) -> None:
        names = ["a", "b", "c", "d"]
        self.assertEqual(checks.flat_columns(names, np.array([1.0, 0.0, np.nan, 2.0])), ["b", "c"])
        checks.check_scale("s.csv", names, np.ones(4), (0, 10))
        self.assertEqual(self.refusal(checks.check_scale, "s.csv", names, np.array([0.0, 1.0, 1.0, 0.0]), (2, 10)),
                         "s.csv: a, d do not vary over train rows 2:10, so there is no scale to measure errors on")


class FloatFileTest(unittest.TestCase):
    def setUp(self) -> None:
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = Path(tmp.name)

    def test_round_trip_and_count(self) -> None:
        batch = np.arange(2 * PRED_LEN * N_VARS, dtype=np.float32).reshape(2, PRED_LEN, N_VARS)
        path = self.dir / "f.bin"
        with open(path, "wb") as f:
            floatfile.batch_writer(batch.astype(np.float64))(f)
        self.assertEqual(path.stat().st_size, 2 * FORECAST_BYTES)
        # Value (w, t, v) at w * steps * 7 + t * 7 + v, little-endian.
        self.assertEqual(path.read_bytes()[4 * (PRED_LEN * N_VARS + 3 * N_VARS + 4):][:4],
                         np.float32(PRED_LEN * N_VARS + 3 * N_VARS + 4).astype("<f4").tobytes())
        np.testing.assert_array_equal(floatfile.read_forecasts(str(path)), batch)
        self.assertEqual(floatfile.count_items(str(path), PRED_LEN), 2)

    def test_any_number_of_variables(self) -> None:
        # K = 1 and K = 12: the same bytes read with another K are other items, or refused.
        for k in (1, 12):
            with self.subTest(k=k):
                batch = np.arange(3 * PRED_LEN * k, dtype=np.float32).reshape(3, PRED_LEN, k)
                path = self.dir / f"k{k}.bin"
                with open(path, "wb") as f:
                    floatfile.batch_writer(batch)(f)
                np.testing.assert_array_equal(floatfile.read_forecasts(str(path), k), batch)
                self.assertEqual(floatfile.count_items(str(path), PRED_LEN, k), 3)
                self.assertEqual(floatfile.from_bytes(path.read_bytes(), PRED_LEN, k)[2, 5, k - 1],
                                 2 * PRED_LEN * k + 5 * k + k - 1)
        path = self.dir / "k1.bin"
        with self.assertRaises(ToolError) as caught:
            floatfile.read_windows(str(path), 4)
        self.assertEqual(str(caught.exception), f"{path}: size {3 * PRED_LEN * 4} is not a positive multiple "
                                                f"of {SEQ_LEN * 4 * 4} (336 x 4 float32 values per window)")

    def test_sizes_that_are_not_whole_items_are_refused(self) -> None:
        # (size in bytes, steps, message after the path)
        cases = [
            (0, SEQ_LEN, f"size 0 is not a positive multiple of {WINDOW_BYTES} (336 x 7 float32 values per window)"),
            (FORECAST_BYTES, SEQ_LEN, f"size {FORECAST_BYTES} is not a positive multiple of {WINDOW_BYTES} "
                                      "(336 x 7 float32 values per window)"),
            (WINDOW_BYTES + 4, PRED_LEN, f"size {WINDOW_BYTES + 4} is not a positive multiple of {FORECAST_BYTES} "
                                         "(96 x 7 float32 values per window)"),
        ]
        for size, steps, message in cases:
            with self.subTest(size=size, steps=steps):
                path = self.dir / "x.bin"
                path.write_bytes(b"\0" * size)
                for read in (floatfile.read_batch, floatfile.count_items):
                    with self.assertRaises(ToolError) as caught:
                        read(str(path), steps)
                    self.assertEqual(str(caught.exception), f"{path}: {message}")
        with self.assertRaises(ToolError) as caught:
            floatfile.count_items(str(self.dir / "none.bin"), SEQ_LEN)
        self.assertEqual(str(caught.exception), f"{self.dir / 'none.bin'}: No such file or directory")

    def test_a_forecast_record_beside_the_file_settles_its_shape(self) -> None:
        # morv-forecast's F.forecast.json: K and H as written, trusted while F's size and CRC-32 are its own.
        # Without --horizon (steps None) H is the record's, else 96; a --horizon the record contradicts is refused.
        path = self.dir / "f.bin"
        np.arange(4 * PRED_LEN * N_VARS, dtype="<f4").tofile(path)
        data = path.read_bytes()
        record = self.dir / "f.bin.forecast.json"

        def written(**changes) -> str:
            return json.dumps({"program": "morv-forecast", "network": "ETTh1", "windows_file": "w.bin", "windows": 4,
                               "vars": 7, "horizon": 96, "bytes": len(data), "crc32": zlib.crc32(data), **changes})

        # (case, record text or None, steps asked for, the shape read or the fault)
        for name, text, steps, want in [
            ("no record", None, None, (4, 96, 7)),
            ("no record, --horizon 24", None, 24, (16, 24, 7)),
            ("the shape read", written(), None, (4, 96, 7)),
            ("another horizon read as written", written(horizon=24, windows=16), None, (16, 24, 7)),
            ("one step", written(horizon=1, windows=384), None, (384, 1, 7)),
            ("--horizon the record says", written(horizon=24, windows=16), 24, (16, 24, 7)),
            ("another K", written(vars=1, windows=28), None,
             f"{path}: {record} says morv-forecast wrote 1 series per step (--vars 1), but it is read as 7"),
            ("--horizon the record contradicts", written(horizon=24, windows=16), 48,
             f"{path}: {record} says morv-forecast wrote 24 steps per forecast (--horizon 24), but it is read as "
             "forecasts of 48 steps"),
            ("of other bytes", written(horizon=24, crc32=zlib.crc32(data) ^ 1), None, (4, 96, 7)),
            ("of another size", written(vars=1, bytes=len(data) + 4), None, (4, 96, 7)),
            ("not JSON", "{", None, (4, 96, 7)),
            ("another program's", written(horizon=24, program="morv-patchtst"), None, (4, 96, 7)),
            ("damaged", written(vars="7"), None, f'{record}: a damaged forecast record: "vars" and "horizon" must be '
                                                 'whole numbers, found "7" and 96'),
            *[(f"a horizon of {h}", written(horizon=h), None,
               f'{record}: a damaged forecast record: "horizon" must be 1 to 96 steps, found {h}') for h in (0, 97)],
        ]:
            with self.subTest(name):
                record.unlink(missing_ok=True)
                if text is not None:
                    record.write_text(text)
                if isinstance(want, tuple):
                    got = floatfile.read_forecasts(str(path), N_VARS, steps)
                    self.assertEqual(got.shape, want)
                    np.testing.assert_array_equal(got.reshape(-1), np.arange(4 * PRED_LEN * N_VARS))
                    self.assertEqual(floatfile.forecast_steps(str(path), steps), want[1])
                    continue
                with self.assertRaises(ToolError) as caught:
                    floatfile.read_forecasts(str(path), N_VARS, steps)
                self.assertEqual(str(caught.exception), want)

    def test_truth_is_read_over_the_first_steps(self) -> None:
        truth = np.arange(2 * PRED_LEN * 3, dtype="<f4").reshape(2, PRED_LEN, 3)
        path = self.dir / "t.bin"
        truth.tofile(path)
        for steps in (1, 24, 96):
            with self.subTest(steps=steps):
                np.testing.assert_array_equal(floatfile.read_truth(str(path), 3, steps), truth[:, :steps])
        # A truth file is n x 96 x K whatever the forecasts' horizon: one of 24 steps is refused by its size.
        truth[:, :24].tofile(path)
        with self.assertRaises(ToolError) as caught:
            floatfile.read_truth(str(path), 3, 24)
        self.assertIn("(96 x 3 float32 values per window)", str(caught.exception))


class RunTest(unittest.TestCase):
    def run_main(self, main) -> tuple[int, str]:
        err = io.StringIO()
        with contextlib.redirect_stderr(err), self.assertRaises(SystemExit) as ended:
            cli.run(main)
        return ended.exception.code, err.getvalue()

    def test_errors_are_one_line_with_their_status(self) -> None:
        class Ended(ToolError):
            exit_status = 143

        def fails(error: Exception):
            def main() -> int:
                raise error
            return main

        self.assertEqual(self.run_main(lambda: 0), (0, ""))
        self.assertEqual(self.run_main(fails(ToolError("f.bin: empty file"))), (1, "error: f.bin: empty file\n"))
        self.assertEqual(self.run_main(fails(Ended("ended by SIGTERM"))), (143, "error: ended by SIGTERM\n"))
        with self.assertRaises(ValueError):  # a fault of the tool itself keeps its traceback
            self.run_main(fails(ValueError("bug")))


class SyntheticTest(unittest.TestCase):
    def test_the_fixture_windows_are_the_default_ones(self) -> None:
        committed = (REPO / "models" / "patchtst" / "tests" / "fixtures" / "windows.f32").read_bytes()
        self.assertEqual(synthetic.windows().astype("<f4").tobytes(), committed)

    def test_shape_and_determinism(self) -> None:
        eight = synthetic.windows(8, seed=4)
        self.assertEqual((eight.shape, eight.dtype), ((8, SEQ_LEN, N_VARS), np.float32))
        self.assertTrue(np.isfinite(eight).all())
        np.testing.assert_array_equal(synthetic.windows(3, seed=4), eight[:3])
        self.assertFalse(np.array_equal(synthetic.windows(3, seed=5), eight[:3]))
        self.assertEqual(synthetic.windows(2, seed=4, steps=PRED_LEN).shape, (2, PRED_LEN, N_VARS))
        # Values with three decimals, as the CSV files carry them.
        np.testing.assert_allclose(eight, np.round(eight.astype(np.float64), 3), rtol=1e-7, atol=1e-9)
        path = Path(tempfile.mkdtemp()) / "w.bin"
        self.addCleanup(path.parent.rmdir)
        self.addCleanup(path.unlink)
        synthetic.write_windows(str(path), 3, seed=4)
        self.assertEqual(path.read_bytes(), eight[:3].astype("<f4").tobytes())


class AgreementTest(unittest.TestCase):
    def test_mismatch_names_the_first_differing_value(self) -> None:
        a = np.zeros((2, PRED_LEN, N_VARS), dtype="<f4")
        b = a.copy()
        b[1, 4, 3], b[1, 5, 0] = 1.5, 2.0
        self.assertEqual(agreement.describe_mismatch(b.tobytes(), a.tobytes()),
                         f"2 of {a.size} values differ; first at window 1 step 4 variable 3: "
                         f"{np.float32(1.5)!r} instead of {np.float32(0.0)!r}")
        self.assertEqual(agreement.describe_mismatch(b.tobytes()[:8], a.tobytes()),
                         f"8 bytes, expected {a.nbytes}")

    def test_relative_difference_is_against_spread_and_value(self) -> None:
        windows = np.zeros((1, SEQ_LEN, N_VARS))
        windows[0, ::2, 0] = 2.0  # spread 1 in variable 0, none elsewhere
        reference = np.full((1, PRED_LEN, N_VARS), 3.0)
        forecast = reference.copy()
        forecast[0, 0, 0], forecast[0, 0, 1] = 3.4, 3.3
        d = agreement.relative_difference(forecast, reference, windows)
        self.assertAlmostEqual(d[0, 0, 0], 0.4 / 4)
        self.assertAlmostEqual(d[0, 0, 1], 0.3 / 3)
        self.assertEqual(d[0, 1:].max(), 0.0)


if __name__ == "__main__":
    unittest.main()
