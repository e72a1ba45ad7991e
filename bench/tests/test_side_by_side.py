"""side_by_side.py without timing: arguments, run order, the table, the forecast checks,
and whole runs on a tiny generated series (exit status and checks, never the times)."""

from __future__ import annotations

import contextlib
import importlib.util
import io
import math
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

from bench import side_by_side as sbs
from datatools.tests.fixtures import write_csv
from training import make_fixtures as fx

SCRIPT = Path(sbs.__file__).resolve()


def make_fake_build(folder: Path, programs: dict[str, str]) -> Path:
    """A build folder whose bin/ holds the given shell scripts."""
    (folder / "bin").mkdir(parents=True)
    for name, body in programs.items():
        path = folder / "bin" / name
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return folder


class ArgumentTest(unittest.TestCase):
    def setUp(self) -> None:
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = Path(tmp.name)
        self.build = make_fake_build(self.dir / "build", {name: "exit 0\n" for name in sbs.PROGRAMS})
        self.csv = self.dir / "s.csv"
        self.csv.write_text("date,a,b,c,d,e,f,g\n")

    def parse(self, *extra: str):
        return sbs.parse_args(["--build", str(self.build), "--csv", str(self.csv), *extra])

    def test_bad_arguments_are_usage_errors_naming_the_fault(self) -> None:
        cases = [
            (["--threads", "1,x"], "'x' is not a whole number"),
            (["--threads", "0,1"], "thread counts are at least 1"),
            (["--threads", "2,1,2"], "2 is given twice"),
            (["--threads", ""], "is not a whole number"),
            (["--windows", "0"], "at least 1"),
            (["--rounds", "two"], "not a whole number"),
            (["--batch", "-4"], "at least 1"),
            (["--data", "ETTm1"], "choose from ETTh1, ETTh2"),
            (["--split", "holdout"], "invalid choice"),
            (["--runtimes", "pytorch,tensorflow"], "unknown runtime 'tensorflow'"),
            (["--runtimes", "pytorch,onnxruntime"], "morv-patchtst must be one of them"),
            (["--runtimes", "morv-patchtst,morv-patchtst"], "given twice"),
            (["--csv", "/nonexistent/ETTh1.csv"], "no such file"),
        ]
        for extra, fragment in cases:
            with self.subTest(args=extra):
                err = io.StringIO()
                with contextlib.redirect_stderr(err), self.assertRaises(SystemExit) as raised:
                    self.parse(*extra)
                self.assertEqual(raised.exception.code, 2)
                self.assertIn(fragment, err.getvalue())

    def test_build_without_a_program_is_refused_unless_that_program_is_left_out(self) -> None:
        (self.build / "bin" / "morv-patchtst-looped").unlink()
        err = io.StringIO()
        with contextlib.redirect_stderr(err), self.assertRaises(SystemExit):
            self.parse()
        self.assertIn("no executable bin/morv-patchtst-looped", err.getvalue())
        self.assertEqual(self.parse("--runtimes", "morv-patchtst,pytorch").runtimes, ["morv-patchtst", "pytorch"])

    def test_values_are_normalised(self) -> None:
        args = self.parse("--threads", "4,1,2", "--data", "etth2", "--runtimes", "onnxruntime, morv-patchtst")
        self.assertEqual(args.threads, [1, 2, 4])
        self.assertEqual(args.data, "ETTh2")  # the name block_path knows
        self.assertEqual(args.runtimes, ["morv-patchtst", "onnxruntime"])
        defaults = self.parse()
        self.assertEqual((defaults.data, defaults.split, defaults.threads, defaults.runtimes),
                         ("ETTh1", "test", [1, 2], list(sbs.RUNTIMES)))


class RoundOrderTest(unittest.TestCase):
    def test_every_runtime_takes_every_place_once_over_as_many_rounds(self) -> None:
        for runtimes in (list(sbs.RUNTIMES), ["morv-patchtst", "pytorch"], ["morv-patchtst"]):
            with self.subTest(runtimes=runtimes):
                orders = [sbs.round_order(runtimes, r) for r in range(len(runtimes))]
                self.assertEqual(orders[0], runtimes)
                for order in orders:
                    self.assertEqual(sorted(order), sorted(runtimes))
                for place in range(len(runtimes)):
                    self.assertEqual(sorted(order[place] for order in orders), sorted(runtimes))
                # The rotation repeats after a full cycle and keeps going past it.
                self.assertEqual(sbs.round_order(runtimes, len(runtimes) + 1), orders[1 % len(runtimes)])

    def test_neighbours_change_from_round_to_round(self) -> None:
        first, second = sbs.round_order(list(sbs.RUNTIMES), 0), sbs.round_order(list(sbs.RUNTIMES), 1)
        self.assertNotEqual(first[0], second[0])
        self.assertEqual(second[-1], first[0])


class SummaryTest(unittest.TestCase):
    TIMES = {
        ("morv-patchtst", 1): [200.0, 100.0, 150.0],            # median 150
        ("morv-patchtst", 2): [90.0, 70.0, 80.0, 1000.0],       # median 85 (mean of the middle two)
        ("pytorch", 1): [300.0, 301.0, 299.0],                  # median 300
        ("pytorch", 2): [150.0],                                # median 150
        ("onnxruntime", 2): [42.5],                             # no one-thread time
    }

    def test_rows_hold_medians_rates_and_ratios(self) -> None:
        rows = {(r.runtime, r.threads): r for r in sbs.summarize(self.TIMES, count=600)}
        expected = {
            # (runtime, threads): (median ms, windows/s, time / morv-patchtst, speed-up)
            ("morv-patchtst", 1): (150.0, 4000.0, 1.0, None),
            ("morv-patchtst", 2): (85.0, 600 / 0.085, 1.0, 150 / 85),
            ("pytorch", 1): (300.0, 2000.0, 2.0, None),
            ("pytorch", 2): (150.0, 4000.0, 150 / 85, 2.0),
            ("onnxruntime", 2): (42.5, 600 / 0.0425, 0.5, None),
        }
        self.assertEqual(set(rows), set(expected))
        for key, (ms, rate, vs_main, speedup) in expected.items():
            with self.subTest(key=key):
                row = rows[key]
                self.assertAlmostEqual(row.median_ms, ms)
                self.assertAlmostEqual(row.windows_per_s, rate)
                self.assertAlmostEqual(row.vs_main, vs_main)
                if speedup is None:
                    self.assertIsNone(row.speedup)
                else:
                    self.assertAlmostEqual(row.speedup, speedup)

    def test_rows_come_in_runtime_then_thread_order_and_skip_empty_lists(self) -> None:
        times = {("onnxruntime", 4): [10.0], ("morv-patchtst", 4): [20.0], ("morv-patchtst", 2): [40.0],
                 ("pytorch", 2): []}
        rows = sbs.summarize(times, count=10)
        self.assertEqual([(r.runtime, r.threads) for r in rows],
                         [("morv-patchtst", 2), ("morv-patchtst", 4), ("onnxruntime", 4)])
        # The speed-up is against the fewest threads measured, here 2.
        self.assertAlmostEqual(rows[1].speedup, 2.0)
        self.assertIsNone(rows[2].speedup)

    def test_missing_reference_gives_no_ratio(self) -> None:
        rows = sbs.summarize({("morv-patchtst", 1): [10.0], ("pytorch", 2): [5.0]}, count=1)
        self.assertIsNone(rows[1].vs_main)

    def test_table_prints_every_row_with_its_numbers(self) -> None:
        rows = sbs.summarize(self.TIMES, count=600)
        lines = sbs.format_table(rows, base_threads=1).splitlines()
        self.assertEqual(len(lines), 1 + len(rows))
        self.assertIn("speed-up vs 1t", lines[0])
        fields = {tuple(line.split()[:2]): line.split()[2:] for line in lines[1:]}
        self.assertEqual(fields["pytorch", "2"], ["150.0", "4000.0", "1.76", "2.00"])
        self.assertEqual(fields["morv-patchtst", "1"], ["150.0", "4000.0", "1.00", "-"])
        self.assertEqual(fields["onnxruntime", "2"], ["42.5", "14117.6", "0.50", "-"])


class CheckForecastsTest(unittest.TestCase):
    """On the committed fixture windows: the program's and PyTorch's real forecasts."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.windows = fx.read_floats(fx.WINDOWS, fx.SEQ_LEN)
        cls.program = fx.program_fixture("ETTh1").read_bytes()
        cls.torch = fx.torch_fixture("ETTh1").read_bytes()

    def outputs(self) -> dict[tuple[str, int, int], bytes]:
        out = {}
        for threads in (1, 2):
            for r in range(2):
                out["morv-patchtst", threads, r] = self.program
                out["morv-patchtst-looped", threads, r] = self.program
                out["pytorch", threads, r] = self.torch
                out["onnxruntime", threads, r] = self.torch
        return out

    def changed(self, data: bytes, w: int, t: int, v: int, relative: float | None = None,
                value: float | None = None) -> bytes:
        """data with one forecast value moved by `relative` of its scale, or set to `value`."""
        f = fx.floats(data, fx.PRED_LEN).copy()
        if value is not None:
            f[w, t, v] = value
        else:
            spread = self.windows[w, :, v].astype(np.float64).std()
            f[w, t, v] = np.float32(f[w, t, v] + relative * (spread + abs(float(f[w, t, v]))))
        return f.astype("<f4").tobytes()

    def test_real_forecasts_pass_with_their_largest_differences(self) -> None:
        result = sbs.check_forecasts(self.outputs(), self.windows)
        self.assertEqual(result.failures, [])
        expected = float(fx.relative_difference(fx.floats(self.torch, fx.PRED_LEN),
                                                fx.floats(self.program, fx.PRED_LEN), self.windows).max())
        self.assertGreater(expected, 0)
        self.assertEqual(result.worst, {"pytorch": expected, "onnxruntime": expected})

    def test_each_kind_of_difference_is_reported(self) -> None:
        flipped = bytearray(self.program)
        flipped[4 * (2 * 672 + 10 * 7 + 3)] ^= 1  # lowest mantissa bit of window 2 step 10 variable 3
        cases = [
            # (runtime, threads, round, new bytes, fragments of the one failure)
            ("morv-patchtst-looped", 2, 1, bytes(flipped),
             ["morv-patchtst-looped (threads 2, round 2) differs", "window 2 step 10 variable 3"]),
            ("morv-patchtst", 2, 0, bytes(flipped), ["morv-patchtst (threads 2, round 1) differs"]),
            ("pytorch", 1, 0, self.changed(self.program, 4, 95, 6, relative=3e-5),
             ["pytorch (threads 1, round 1): relative difference", "window 4 step 95 variable 6", "limit 1e-05"]),
            ("onnxruntime", 2, 1, self.changed(self.torch, 0, 0, 0, value=float("nan")),
             ["onnxruntime (threads 2, round 2): not a number at window 0 step 0 variable 0"]),
            ("onnxruntime", 1, 0, self.torch[:-4], ["onnxruntime (threads 1, round 1): 16124 bytes, expected 16128"]),
            ("morv-patchtst-looped", 1, 0, self.program + bytes(4), ["16132 bytes, expected 16128"]),
        ]
        for runtime, threads, round_index, data, fragments in cases:
            with self.subTest(runtime=runtime, threads=threads, round=round_index, fragment=fragments[0]):
                outputs = self.outputs()
                outputs[runtime, threads, round_index] = data
                result = sbs.check_forecasts(outputs, self.windows)
                self.assertEqual(len(result.failures), 1, result.failures)
                for fragment in fragments:
                    self.assertIn(fragment, result.failures[0])

    def test_difference_within_the_limit_passes_and_is_the_worst_reported(self) -> None:
        outputs = self.outputs()
        outputs["pytorch", 2, 0] = self.changed(self.program, 3, 50, 1, relative=8e-6)
        result = sbs.check_forecasts(outputs, self.windows)
        self.assertEqual(result.failures, [])
        self.assertAlmostEqual(result.worst["pytorch"], 8e-6, delta=1e-7)  # float32 rounding of the moved value

    def test_reference_is_the_first_main_file_and_must_exist(self) -> None:
        outputs = self.outputs()
        outputs["morv-patchtst", 1, 0] = self.changed(self.program, 1, 1, 1, relative=1e-3)
        failures = sbs.check_forecasts(outputs, self.windows).failures
        # Every other program file differs from the changed reference, and PyTorch is far from it.
        self.assertEqual(sum("differs from morv-patchtst (threads 1, round 1)" in f for f in failures), 7)
        self.assertTrue(any(f.startswith("pytorch") and "window 1 step 1 variable 1" in f for f in failures))

        outputs = {key: data for key, data in self.outputs().items() if key[0] != "morv-patchtst"}
        self.assertEqual(sbs.check_forecasts(outputs, self.windows).failures,
                         ["no morv-patchtst forecast to check against"])


def program_from_env(variable: str) -> str:
    path = os.environ.get(variable)
    if not path:
        raise unittest.SkipTest(f"{variable} is not set: run through ctest, or set it to the built program")
    return path


class WholeRunTest(unittest.TestCase):
    """The script as a user runs it, on a generated 14,400-row series with tiny runs."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.real = {name: program_from_env(var) for name, var in
                    (("morv-patchtst", "MORV_PATCHTST"), ("morv-patchtst-looped", "MORV_PATCHTST_LOOPED"))}
        cls._tmp = tempfile.TemporaryDirectory()
        cls.dir = Path(cls._tmp.name)
        # Daily and weekly cycles, a level per variable: a series the networks forecast sensibly.
        cls.csv = write_csv(cls.dir / "series.csv", 14400,
                            lambda r, v: round(5 + v + 3 * math.sin(2 * math.pi * (r + 3 * v) / 24)
                                               + math.sin(2 * math.pi * r / 168), 3))

    @classmethod
    def tearDownClass(cls) -> None:
        cls._tmp.cleanup()

    def build_folder(self, name: str, looped_body: str | None = None) -> Path:
        bodies = {"morv-patchtst": f'exec "{self.real["morv-patchtst"]}" "$@"\n',
                  "morv-patchtst-looped": looped_body or f'exec "{self.real["morv-patchtst-looped"]}" "$@"\n'}
        return make_fake_build(self.dir / name, bodies)

    def run_script(self, build: Path, *extra: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
        cmd = [sys.executable, str(SCRIPT), "--build", str(build), "--csv", str(self.csv), *extra]
        return subprocess.run(cmd, capture_output=True, text=True,
                              env=env or dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))

    def test_all_runtimes_agree_and_the_table_and_plot_are_written(self) -> None:
        plot = self.dir / "plot.png"
        done = self.run_script(self.build_folder("good"), "--windows", "3", "--rounds", "1", "--threads", "1,2",
                               "--batch", "2", "--plot", str(plot))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        out = done.stdout
        self.assertRegex(out, r"^load average before: [0-9.]+ [0-9.]+ [0-9.]+")
        self.assertIn("forecasts: morv-patchtst and morv-patchtst-looped byte-identical", out)
        table = {tuple(line.split()[:2]) for line in out.splitlines() if line.split()[:1] and
                 line.split()[0] in sbs.RUNTIMES and len(line.split()) >= 6}
        for runtime in sbs.RUNTIMES:
            present = {(runtime, "1"), (runtime, "2")} <= table
            with self.subTest(runtime=runtime):
                if runtime in sbs.PROGRAMS or present:
                    self.assertTrue(present, out)
                if runtime not in sbs.PROGRAMS:
                    if present:
                        found = re.search(rf"^{runtime}: largest relative difference to morv-patchtst (\S+)", out,
                                          re.MULTILINE)
                        self.assertIsNotNone(found, out)
                        self.assertLessEqual(float(found.group(1)), fx.AGREEMENT_TOLERANCE)
                    else:  # not installed here: said so, and the run went on
                        self.assertRegex(out, r"(?m)^(PyTorch: not available|ONNX Runtime: skipped)")
        self.assertEqual(plot.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

    def test_a_program_that_changes_one_value_fails_the_run(self) -> None:
        # The looped program's forecast with one value made NaN, only at two threads.
        body = (f'"{self.real["morv-patchtst-looped"]}" "$@" || exit $?\n'
                'case "$*" in *"--threads 2"*)\n'
                '  out=$(echo "$@" | sed "s/.*--out //")\n'
                '  printf "\\377\\377\\377\\177" | dd of="$out" bs=1 seek=100 conv=notrunc status=none;;\n'
                'esac\n')
        done = self.run_script(self.build_folder("faulty", body), "--windows", "2", "--rounds", "1",
                               "--runtimes", "morv-patchtst,morv-patchtst-looped")
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("forecast check failed:", done.stdout)
        self.assertIn("morv-patchtst-looped (threads 2, round 1) differs from morv-patchtst (threads 1, round 1)",
                      done.stdout)
        self.assertNotIn("(threads 1, round 1) differs", done.stdout)

    def test_runtime_failures_and_missing_windows_are_errors(self) -> None:
        cases = [
            (self.build_folder("broken", 'echo "error: no memory" >&2; exit 1\n'), ["--windows", "2"],
             "error: no memory"),
            (self.build_folder("short"), ["--windows", "2786"], "--windows 2786: the test split of"),
        ]
        for build, extra, fragment in cases:
            with self.subTest(fragment=fragment):
                done = self.run_script(build, "--rounds", "1", "--threads", "1",
                                       "--runtimes", "morv-patchtst,morv-patchtst-looped", *extra)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(fragment, done.stderr)
                self.assertNotIn("Traceback", done.stderr)

    def test_onnx_runtime_that_cannot_start_is_reported_and_left_out(self) -> None:
        if importlib.util.find_spec("torch") is None:
            self.skipTest("torch is not installed")
        # No node on PATH: everything else is called by its full path.
        env = dict(os.environ, PATH=str(self.dir / "empty"), PYTHONDONTWRITEBYTECODE="1")
        done = self.run_script(self.build_folder("no-node"), "--windows", "2", "--rounds", "1", "--threads", "1",
                               "--runtimes", "morv-patchtst,onnxruntime", env=env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("ONNX Runtime: skipped: node cannot be run", done.stdout)
        self.assertNotRegex(done.stdout, r"(?m)^onnxruntime ")
        self.assertRegex(done.stdout, r"(?m)^morv-patchtst +1 ")


if __name__ == "__main__":
    unittest.main()
