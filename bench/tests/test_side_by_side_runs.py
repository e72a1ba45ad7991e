"""bench.side_by_side without timing: the forecast checks, and whole runs on a tiny generated series
(exit status, tables' shape and checks, never the times)."""

from __future__ import annotations

import importlib.util
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

from bench import side_by_side as sbs
from bench.tests.fake_build import REPO, make_fake_build
from morv_patchtst.core.agreement import AGREEMENT_TOLERANCE, relative_difference
from morv_patchtst.core.floatfile import from_bytes, read_windows
from morv_patchtst.core.shapes import PRED_LEN
from morv_patchtst.tests.fixtures import write_csv
from morv_patchtst.training import make_fixtures as fx


class CheckForecastsTest(unittest.TestCase):
    """On the committed fixture windows: the program's and PyTorch's real forecasts."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.windows = read_windows(str(fx.WINDOWS))
        cls.program = fx.program_fixture("ETTh1").read_bytes()
        cls.torch = fx.torch_fixture("ETTh1").read_bytes()

    def outputs(self) -> dict[tuple[str, int | None, int, int], bytes]:
        out = {}
        for threads in (1, 2):
            for r in range(2):
                out["morv-patchtst", None, threads, r] = self.program
                out["morv-patchtst-looped", None, threads, r] = self.program
                for batch in (8, 32):
                    out["pytorch", batch, threads, r] = self.torch
                    out["onnxruntime", batch, threads, r] = self.torch
        return out

    def changed(self, data: bytes, w: int, t: int, v: int, relative: float | None = None,
                value: float | None = None) -> bytes:
        """data with one forecast value moved by `relative` of its scale, or set to `value`."""
        f = from_bytes(data, PRED_LEN).copy()
        if value is not None:
            f[w, t, v] = value
        else:
            spread = self.windows[w, :, v].astype(np.float64).std()
            f[w, t, v] = np.float32(f[w, t, v] + relative * (spread + abs(float(f[w, t, v]))))
        return f.astype("<f4").tobytes()

    def test_real_forecasts_pass_with_their_largest_differences(self) -> None:
        result = sbs.check_forecasts(self.outputs(), self.windows)
        self.assertEqual(result.failures, [])
        expected = float(relative_difference(from_bytes(self.torch, PRED_LEN),
                                             from_bytes(self.program, PRED_LEN), self.windows).max())
        self.assertGreater(expected, 0)
        self.assertEqual(result.worst, {"pytorch": expected, "onnxruntime": expected})

    def test_each_kind_of_difference_is_reported(self) -> None:
        flipped = bytearray(self.program)
        flipped[4 * (2 * 672 + 10 * 7 + 3)] ^= 1  # lowest mantissa bit of window 2 step 10 variable 3
        cases = [
            # (runtime, batch, threads, round, new bytes, fragments of the one failure)
            ("morv-patchtst-looped", None, 2, 1, bytes(flipped),
             ["morv-patchtst-looped (threads 2, round 2) differs", "window 2 step 10 variable 3"]),
            ("morv-patchtst", None, 2, 0, bytes(flipped), ["morv-patchtst (threads 2, round 1) differs"]),
            ("pytorch", 8, 1, 0, self.changed(self.program, 4, 95, 6, relative=3e-5),
             ["pytorch (batch 8, threads 1, round 1): relative difference", "window 4 step 95 variable 6",
              "limit 1e-05"]),
            ("pytorch", 32, 2, 1, self.changed(self.program, 0, 3, 2, relative=-2e-5),
             ["pytorch (batch 32, threads 2, round 2): relative difference", "window 0 step 3 variable 2"]),
            ("onnxruntime", 32, 2, 1, self.changed(self.torch, 0, 0, 0, value=float("nan")),
             ["onnxruntime (batch 32, threads 2, round 2): not a number at window 0 step 0 variable 0"]),
            ("onnxruntime", 8, 1, 0, self.torch[:-4],
             ["onnxruntime (batch 8, threads 1, round 1): 16124 bytes, expected 16128"]),
            ("morv-patchtst-looped", None, 1, 0, self.program + bytes(4), ["16132 bytes, expected 16128"]),
        ]
        for runtime, batch, threads, round_index, data, fragments in cases:
            with self.subTest(runtime=runtime, batch=batch, threads=threads, round=round_index,
                              fragment=fragments[0]):
                outputs = self.outputs()
                outputs[runtime, batch, threads, round_index] = data
                result = sbs.check_forecasts(outputs, self.windows)
                self.assertEqual(len(result.failures), 1, result.failures)
                for fragment in fragments:
                    self.assertIn(fragment, result.failures[0])

    def test_difference_within_the_limit_passes_and_is_the_worst_reported(self) -> None:
        outputs = self.outputs()
        outputs["pytorch", 32, 2, 0] = self.changed(self.program, 3, 50, 1, relative=8e-6)
        result = sbs.check_forecasts(outputs, self.windows)
        self.assertEqual(result.failures, [])
        self.assertAlmostEqual(result.worst["pytorch"], 8e-6, delta=1e-7)  # float32 rounding of the moved value

    def test_reference_is_the_first_main_file_and_must_exist(self) -> None:
        outputs = self.outputs()
        outputs["morv-patchtst", None, 1, 0] = self.changed(self.program, 1, 1, 1, relative=1e-3)
        failures = sbs.check_forecasts(outputs, self.windows).failures
        # Every other program file differs from the changed reference, and PyTorch is far from it.
        self.assertEqual(sum("differs from morv-patchtst (threads 1, round 1)" in f for f in failures), 7)
        # Every PyTorch and ONNX Runtime file, at both batch sizes, is far from it.
        self.assertEqual(sum(f.startswith(("pytorch (batch ", "onnxruntime (batch "))
                             and "relative difference" in f and "window 1 step 1 variable 1" in f
                             for f in failures), 16)
        self.assertEqual(len(failures), 7 + 16)

        outputs = {key: data for key, data in self.outputs().items() if key[0] != "morv-patchtst"}
        self.assertEqual(sbs.check_forecasts(outputs, self.windows).failures,
                         ["no morv-patchtst forecast to check against"])


def table_lines(out: str, header: str) -> list[str]:
    """The rows under the line matching `header`, up to the first blank line; none without it."""
    lines = out.splitlines()
    at = [i for i, line in enumerate(lines) if re.match(header, line)]
    if len(at) > 1:
        raise AssertionError(f"{len(at)} lines match {header!r} in:\n{out}")
    rows = []
    if not at:
        return rows
    for line in lines[at[0] + 1:]:
        if not line.strip():
            break
        rows.append(line)
    return rows


def program_from_env(variable: str) -> str:
    path = os.environ.get(variable)
    if not path:
        raise unittest.SkipTest(f"{variable} is not set: run through ctest, or set it to the built program")
    return path


class WholeRunTest(unittest.TestCase):
    """The module as a user runs it, on a generated 14,400-row series with tiny runs."""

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
        cmd = [sys.executable, "-m", "bench.side_by_side", "--build", str(build), "--csv", str(self.csv), *extra]
        return subprocess.run(cmd, cwd=REPO, capture_output=True, text=True,
                              env=env or dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))

    def test_all_runtimes_agree_and_the_tables_and_plot_are_written(self) -> None:
        plot = self.dir / "plot.png"
        done = self.run_script(self.build_folder("good"), "--windows", "3", "--rounds", "2", "--threads", "1,2",
                               "--batch", "2,1", "--latency-calls", "3", "--plot", str(plot))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        out = done.stdout
        self.assertRegex(out, r"^load average before: [0-9.]+ [0-9.]+ [0-9.]+")
        self.assertIn("forecasts: morv-patchtst and morv-patchtst-looped byte-identical", out)
        self.assertIn(sbs.WARM_UP, out)
        latency_table = {tuple(line.split()[:2]): line.split()[2:]
                         for line in table_lines(out, r"runtime +threads +first ms +median ms +p99 ms")}
        record = json.loads(plot.with_suffix(".json").read_text())
        self.assertEqual(set(record["machine"]), {"cpu", "cores", "affinity", "kernel", "libc", "python", "numpy"})
        self.assertIn("glibc", record["machine"]["libc"])
        self.assertEqual(record["windows"], 3)
        main_table = {tuple(line.split()[:2]): line.split()[2]
                      for line in table_lines(out, r"runtime +threads +batch +median ms")}
        batch_table = {tuple(line.split()[:2]): line.split()[2:]
                       for line in table_lines(out, r"runtime +batch +1t ms +2t ms$")}
        for runtime in sbs.RUNTIMES:
            present = {(runtime, "1"), (runtime, "2")} <= set(main_table)
            with self.subTest(runtime=runtime):
                if runtime in sbs.PROGRAMS or present:
                    self.assertTrue(present, out)
                measured = [entry for entry in record["throughput"] if entry["runtime"] == runtime]
                if present:
                    # Every round of every figure is in the record, and the latency of each thread count.
                    self.assertEqual({len(entry[figure]) for entry in measured
                                      for figure in ("first_ms", "warm_ms", "peak_mb")}, {2})
                    self.assertLessEqual({(runtime, "1"), (runtime, "2")}, set(latency_table))
                    lat = [entry for entry in record["latency"] if entry["runtime"] == runtime]
                    self.assertEqual([len(entry["first_ms"]) for entry in lat], [2, 2])
                if runtime in sbs.PROGRAMS:
                    self.assertEqual([main_table[runtime, t] for t in "12"], ["-", "-"])
                    self.assertNotIn((runtime, "1"), batch_table)
                    self.assertEqual([latency_table[runtime, t][2:] for t in "12"],
                                     [["-", "6", "mean", "of", "--repeats"]] * 2)
                elif present:
                    # Both batch sizes ran at both thread counts; the starred one is the main table's.
                    self.assertEqual({b for r, b in batch_table if r == runtime}, {"1", "2"}, out)
                    for column, threads in enumerate("12"):
                        starred = [b for b in "12" if batch_table[runtime, b][column].endswith("*")]
                        self.assertEqual(starred, [main_table[runtime, threads]], out)
                    self.assertEqual(len(re.findall(rf"(?m)^round 1 threads [12] {runtime} batch [12]: ",
                                                    done.stderr)), 4, done.stderr)
                    self.assertEqual([latency_table[runtime, t][3:] for t in "12"],
                                     [["6", "each", "call", "timed"]] * 2)
                    self.assertEqual([len(entry["calls_ms"]) for entry in lat], [6, 6])
                    found = re.search(rf"^{runtime}: largest relative difference to morv-patchtst (\S+)", out,
                                      re.MULTILINE)
                    self.assertIsNotNone(found, out)
                    self.assertLessEqual(float(found.group(1)), AGREEMENT_TOLERANCE)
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
