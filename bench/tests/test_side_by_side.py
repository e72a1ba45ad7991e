"""bench.side_by_side without timing: arguments, run order, the best-batch choice, the tables,
the forecast checks, and whole runs on a tiny generated series (exit status, tables' shape
and checks, never the times)."""

from __future__ import annotations

import contextlib
import importlib.util
import io
import json
import math
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

from bench import side_by_side as sbs
from morv_patchtst.core.agreement import AGREEMENT_TOLERANCE, relative_difference
from morv_patchtst.core.floatfile import from_bytes, read_windows
from morv_patchtst.core.shapes import PRED_LEN
from morv_patchtst.tests.fixtures import write_csv
from morv_patchtst.training import make_fixtures as fx

REPO = Path(__file__).resolve().parents[2]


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
            (["--batch", "0"], "'0': batch sizes are at least 1"),
            (["--batch", "-1"], "'-1': batch sizes are at least 1"),
            (["--batch", "8,-4"], "batch sizes are at least 1"),
            (["--batch", "a"], "'a' is not a whole number"),
            (["--batch", ""], "'' is not a whole number"),
            (["--batch", "8,,16"], "'' is not a whole number"),
            (["--batch", "8.5"], "'8.5' is not a whole number"),
            (["--batch", "16,8,16"], "16 is given twice"),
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
        args = self.parse("--threads", "4,1,2", "--data", "etth2", "--runtimes", "onnxruntime, morv-patchtst",
                          "--batch", "256, 8,32")
        self.assertEqual(args.threads, [1, 2, 4])
        self.assertEqual(args.data, "ETTh2")  # the name block_path knows
        self.assertEqual(args.runtimes, ["morv-patchtst", "onnxruntime"])
        self.assertEqual(args.batch, [8, 32, 256])
        self.assertEqual(self.parse("--batch", "1").batch, [1])
        defaults = self.parse()
        self.assertEqual((defaults.data, defaults.split, defaults.threads, defaults.runtimes, defaults.batch),
                         ("ETTh1", "test", [1, 2], list(sbs.RUNTIMES), [8, 16, 32, 64, 256]))


class PackageTest(unittest.TestCase):
    def test_bench_modules_import_no_test_module_and_leave_the_path_alone(self) -> None:
        probe = ("import sys; before = list(sys.path); import bench.side_by_side, bench.compare_programs; "
                 "print([m for m in sys.modules if m == 'tests' or '.tests' in m or m.startswith('tests.')]); "
                 "print(sys.path == before)")
        done = subprocess.run([sys.executable, "-c", probe], cwd=REPO, capture_output=True, text=True,
                              env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), ["[]", "True"])


class RoundOrderTest(unittest.TestCase):
    def test_programs_run_once_and_the_others_once_per_batch(self) -> None:
        cases = [
            # (runtimes, batches, entries of one round)
            (list(sbs.RUNTIMES), [8, 32],
             [("morv-patchtst", None), ("morv-patchtst-looped", None), ("pytorch", 8), ("pytorch", 32),
              ("torchscript", 8), ("torchscript", 32), ("onnxruntime", 8), ("onnxruntime", 32)]),
            (["morv-patchtst", "onnxruntime"], [16], [("morv-patchtst", None), ("onnxruntime", 16)]),
            (["morv-patchtst", "morv-patchtst-looped"], [8, 16, 32],
             [("morv-patchtst", None), ("morv-patchtst-looped", None)]),
        ]
        for runtimes, batches, expected in cases:
            with self.subTest(runtimes=runtimes, batches=batches):
                self.assertEqual(sbs.run_entries(runtimes, batches), expected)

    def test_every_entry_takes_every_place_once_over_as_many_rounds(self) -> None:
        for entries in (sbs.run_entries(list(sbs.RUNTIMES), [8, 16, 32]),
                        sbs.run_entries(["morv-patchtst", "pytorch"], [8]), [("morv-patchtst", None)]):
            with self.subTest(entries=entries):
                orders = [sbs.round_order(entries, r) for r in range(len(entries))]
                self.assertEqual(orders[0], entries)
                for order in orders:
                    self.assertEqual(sorted(order, key=str), sorted(entries, key=str))
                for place in range(len(entries)):
                    self.assertEqual(sorted((order[place] for order in orders), key=str), sorted(entries, key=str))
                # The rotation repeats after a full cycle and keeps going past it.
                self.assertEqual(sbs.round_order(entries, len(entries) + 1), orders[1 % len(entries)])

    def test_each_round_starts_one_entry_later(self) -> None:
        entries = sbs.run_entries(list(sbs.RUNTIMES), [8, 32])
        self.assertEqual(sbs.round_order(entries, 3),
                         [("pytorch", 32), ("torchscript", 8), ("torchscript", 32), ("onnxruntime", 8),
                          ("onnxruntime", 32), ("morv-patchtst", None), ("morv-patchtst-looped", None),
                          ("pytorch", 8)])


class SummaryTest(unittest.TestCase):
    TIMES = {
        ("morv-patchtst", None, 1): [200.0, 100.0, 150.0],       # median 150
        ("morv-patchtst", None, 2): [90.0, 70.0, 80.0, 1000.0],  # median 85 (mean of the middle two)
        ("pytorch", 8, 1): [300.0, 301.0, 299.0],                # median 300: best at 1 thread
        ("pytorch", 32, 1): [310.0, 290.0, 330.0],               # median 310, though its fastest run is faster
        ("pytorch", 8, 2): [200.0],
        ("pytorch", 32, 2): [150.0],                             # best at 2 threads
        ("onnxruntime", 8, 2): [42.5],                           # best; no one-thread time at any batch
        ("onnxruntime", 16, 2): [60.0, 50.0],                    # median 55
    }

    def test_best_batch_is_the_lowest_median_and_a_tie_goes_to_the_smaller(self) -> None:
        cases = [
            # (name, medians by (runtime, batch, threads), expected best batch by (runtime, threads))
            ("tie, larger batch seen first",
             {("pytorch", 32, 1): 10.0, ("pytorch", 8, 1): 10.0, ("pytorch", 16, 1): 11.0}, {("pytorch", 1): 8}),
            ("tie, smaller batch seen first",
             {("pytorch", 8, 1): 10.0, ("pytorch", 32, 1): 10.0, ("pytorch", 16, 1): 11.0}, {("pytorch", 1): 8}),
            ("a tie that is not the lowest",
             {("pytorch", 8, 1): 10.0, ("pytorch", 32, 1): 10.0, ("pytorch", 16, 1): 9.5}, {("pytorch", 1): 16}),
            ("largest batch best by a hair",
             {("onnxruntime", 8, 2): 5.0, ("onnxruntime", 256, 2): 4.999}, {("onnxruntime", 2): 256}),
            ("a batch missing at one thread count",
             {("pytorch", 8, 1): 5.0, ("pytorch", 32, 1): 6.0, ("pytorch", 32, 2): 4.0},
             {("pytorch", 1): 8, ("pytorch", 2): 32}),
            ("each runtime and thread count on its own",
             {("pytorch", 8, 1): 5.0, ("pytorch", 64, 1): 6.0, ("onnxruntime", 8, 1): 9.0,
              ("onnxruntime", 64, 1): 3.0, ("pytorch", 8, 2): 4.0, ("pytorch", 64, 2): 2.0},
             {("pytorch", 1): 8, ("onnxruntime", 1): 64, ("pytorch", 2): 64}),
            ("programs have no batch",
             {("morv-patchtst", None, 1): 7.0, ("morv-patchtst-looped", None, 1): 3.0},
             {("morv-patchtst", 1): None, ("morv-patchtst-looped", 1): None}),
        ]
        for name, medians, expected in cases:
            with self.subTest(name):
                self.assertEqual(sbs.best_batches(medians), expected)

    def test_rows_hold_the_best_batch_with_its_median_rate_and_ratios(self) -> None:
        rows = {(r.runtime, r.threads): r for r in sbs.summarize(self.TIMES, count=600)}
        expected = {
            # (runtime, threads): (batch, median ms, windows/s, time / morv-patchtst, speed-up)
            ("morv-patchtst", 1): (None, 150.0, 4000.0, 1.0, None),
            ("morv-patchtst", 2): (None, 85.0, 600 / 0.085, 1.0, 150 / 85),
            ("pytorch", 1): (8, 300.0, 2000.0, 2.0, None),
            # The speed-up compares the best at each thread count, here at different batches.
            ("pytorch", 2): (32, 150.0, 4000.0, 150 / 85, 2.0),
            ("onnxruntime", 2): (8, 42.5, 600 / 0.0425, 0.5, None),
        }
        self.assertEqual(set(rows), set(expected))
        for key, (batch, ms, rate, vs_main, speedup) in expected.items():
            with self.subTest(key=key):
                row = rows[key]
                self.assertEqual(row.batch, batch)
                self.assertAlmostEqual(row.median_ms, ms)
                self.assertAlmostEqual(row.windows_per_s, rate)
                self.assertAlmostEqual(row.vs_main, vs_main)
                if speedup is None:
                    self.assertIsNone(row.speedup)
                else:
                    self.assertAlmostEqual(row.speedup, speedup)

    def test_rows_come_in_runtime_then_thread_order_and_skip_empty_lists(self) -> None:
        times = {("onnxruntime", 8, 4): [10.0], ("morv-patchtst", None, 4): [20.0],
                 ("morv-patchtst", None, 2): [40.0], ("pytorch", 8, 2): [], ("pytorch", 16, 2): [],
                 ("onnxruntime", 8, 2): [], ("onnxruntime", 16, 2): [30.0], ("onnxruntime", 16, 4): [1.0]}
        rows = sbs.summarize(times, count=10)
        self.assertEqual([(r.runtime, r.threads, r.batch) for r in rows],
                         [("morv-patchtst", 2, None), ("morv-patchtst", 4, None),
                          ("onnxruntime", 2, 16), ("onnxruntime", 4, 16)])
        # The speed-up is against the fewest threads measured, here 2.
        self.assertAlmostEqual(rows[1].speedup, 2.0)
        self.assertAlmostEqual(rows[3].speedup, 30.0)

    def test_missing_reference_gives_no_ratio(self) -> None:
        rows = sbs.summarize({("morv-patchtst", None, 1): [10.0], ("pytorch", 8, 2): [5.0]}, count=1)
        self.assertIsNone(rows[1].vs_main)

    def test_table_prints_every_row_with_its_batch_and_numbers(self) -> None:
        rows = sbs.summarize(self.TIMES, count=600)
        lines = sbs.format_table(rows, base_threads=1).splitlines()
        self.assertEqual(len(lines), 1 + len(rows))
        self.assertEqual(lines[0].split()[:4], ["runtime", "threads", "batch", "median"])
        self.assertIn("speed-up vs 1t", lines[0])
        self.assertTrue(lines[0].endswith("first ms  peak MB"), lines[0])
        fields = {tuple(line.split()[:2]): line.split()[2:] for line in lines[1:]}
        self.assertEqual(fields, {
            ("morv-patchtst", "1"): ["-", "150.0", "4000.0", "1.00", "-", "-", "-"],
            ("morv-patchtst", "2"): ["-", "85.0", "7058.8", "1.00", "1.76", "-", "-"],
            ("pytorch", "1"): ["8", "300.0", "2000.0", "2.00", "-", "-", "-"],
            ("pytorch", "2"): ["32", "150.0", "4000.0", "1.76", "2.00", "-", "-"],
            ("onnxruntime", "2"): ["8", "42.5", "14117.6", "0.50", "-", "-", "-"],
        })

    def test_first_pass_and_peak_size_are_shown_at_the_batch_chosen_by_the_warm_pass(self) -> None:
        first = {key: [ms * 3 for ms in times] for key, times in self.TIMES.items()}
        first["pytorch", 8, 1] = [1.0]  # the fastest first pass, at a batch that is not the best warm one at 2t
        peak = {key: [float(len(key[0]) + key[2])] * len(times) for key, times in self.TIMES.items()}
        peak["pytorch", 32, 2] = [7.0, 9.0, 20.0]  # median 9
        rows = {(r.runtime, r.threads): r for r in sbs.summarize(self.TIMES, count=600, first=first, peak=peak)}
        cases = [
            # (runtime, threads): (batch, first ms, peak MB)
            (("morv-patchtst", 1), None, 450.0, 14.0),
            (("morv-patchtst", 2), None, 255.0, 15.0),
            (("pytorch", 1), 8, 1.0, 8.0),
            (("pytorch", 2), 32, 450.0, 9.0),
        ]
        for key, batch, first_ms, peak_mb in cases:
            with self.subTest(key=key):
                self.assertEqual((rows[key].batch, rows[key].first_ms, rows[key].peak_mb), (batch, first_ms, peak_mb))
        line = next(line for line in sbs.format_table(list(rows.values()), 1).splitlines()[1:]
                    if line.split()[:2] == ["pytorch", "2"])
        self.assertEqual(line.split()[-2:], ["450.0", "9.0"])


    def test_batch_table_has_every_median_and_stars_the_best(self) -> None:
        lines = sbs.format_batch_table(self.TIMES).splitlines()
        self.assertEqual(lines[0].split(), ["runtime", "batch", "1t", "ms", "2t", "ms"])
        self.assertEqual([line.split() for line in lines[1:]], [
            ["pytorch", "8", "300.0*", "200.0"],
            ["pytorch", "32", "310.0", "150.0*"],
            ["onnxruntime", "8", "-", "42.5*"],
            ["onnxruntime", "16", "-", "55.0"],
        ])
        # Numbers end one place before their header ends, starred or not: the star takes that place.
        ends = {len(line) - line.endswith("*") for line in lines[1:3]}
        self.assertEqual(ends, {len(lines[0]) - 1})
        self.assertEqual(sbs.format_batch_table({("morv-patchtst", None, 1): [1.0],
                                                 ("morv-patchtst-looped", None, 1): [2.0]}), "")

    def test_plot_labels_name_the_best_batch_at_each_thread_count(self) -> None:
        rows = sbs.summarize(self.TIMES, count=600)
        same = sbs.summarize({("onnxruntime", 16, 1): [2.0], ("onnxruntime", 16, 2): [1.0],
                              ("onnxruntime", 8, 2): [1.5]}, count=1)
        cases = [
            ("pytorch", rows, "pytorch (batch 8 / 32)"),
            ("pytorch", rows[::-1], "pytorch (batch 8 / 32)"),  # in thread order, whatever the row order
            ("onnxruntime", rows, "onnxruntime (batch 8)"),
            ("onnxruntime", same, "onnxruntime (batch 16)"),     # said once when it never changes
            ("morv-patchtst", rows, "morv-patchtst"),
        ]
        for runtime, given, label in cases:
            with self.subTest(label=label):
                self.assertEqual(sbs.plot_label(runtime, given), label)


class LatencyTest(unittest.TestCase):
    def test_percentile_is_the_nearest_rank(self) -> None:
        cases = [
            # (values, q, expected)
            ([5.0], 99, 5.0),
            ([3.0, 1.0, 2.0], 50, 2.0),
            ([float(i) for i in range(1, 101)], 99, 99.0),
            ([float(i) for i in range(1, 101)], 100, 100.0),
            ([float(i) for i in range(1, 201)], 99, 198.0),
            ([float(i) for i in range(1, 11)], 99, 10.0),   # fewer than 100 calls: the largest
            ([float(i) for i in range(1, 11)], 1, 1.0),
        ]
        for values, q, expected in cases:
            with self.subTest(n=len(values), q=q):
                self.assertEqual(sbs.percentile(values, q), expected)

    def test_rows_hold_each_runtimes_calls_or_its_rounds_means(self) -> None:
        first = {("pytorch", 1): [9.0, 7.0, 8.0], ("morv-patchtst", 1): [2.0, 1.5], ("morv-patchtst", 2): [3.0],
                 ("onnxruntime", 2): []}
        calls = {("pytorch", 1): [float(i) for i in range(1, 201)], ("onnxruntime", 2): [1.0]}
        means = {("morv-patchtst", 1): [(1.2, 300), (1.4, 300)], ("morv-patchtst", 2): [(0.9, 300)]}
        rows = sbs.summarize_latency(first, calls, means)
        self.assertEqual([(r.runtime, r.threads) for r in rows],
                         [("morv-patchtst", 1), ("morv-patchtst", 2), ("pytorch", 1)])  # none without a first call
        main1, main2, torch1 = rows
        self.assertEqual((main1.first_ms, main1.p99_ms, main1.calls), (1.75, None, 600))
        self.assertAlmostEqual(main1.median_ms, 1.3)
        self.assertEqual((main2.first_ms, main2.median_ms), (3.0, 0.9))
        self.assertEqual((torch1.first_ms, torch1.median_ms, torch1.p99_ms, torch1.calls), (8.0, 100.5, 198.0, 200))
        lines = sbs.format_latency_table(rows).splitlines()
        self.assertEqual(lines[0].split(), ["runtime", "threads", "first", "ms", "median", "ms", "p99", "ms", "calls",
                                            "how"])
        self.assertEqual([line.split() for line in lines[1:]], [
            ["morv-patchtst", "1", "1.750", "1.300", "-", "600", "mean", "of", "--repeats"],
            ["morv-patchtst", "2", "3.000", "0.900", "-", "300", "mean", "of", "--repeats"],
            ["pytorch", "1", "8.000", "100.500", "198.000", "200", "each", "call", "timed"],
        ])


class ChildTest(unittest.TestCase):
    def test_a_childs_peak_size_is_its_own_not_this_processs(self) -> None:
        if not os.access(sbs.GNU_TIME, os.X_OK):
            self.skipTest(f"{sbs.GNU_TIME} is not installed")
        ballast = bytearray(200 << 20)  # this process grows well above what the children use
        ballast[::4096] = b"1" * len(ballast[::4096])
        small = sbs.run_child(["/bin/true"])
        big = sbs.run_child([sys.executable, "-c", "x = bytearray(120 << 20); x[::4096] = b'1' * len(x[::4096])"])
        self.assertEqual((small.returncode, big.returncode), (0, 0))
        self.assertLess(small.peak_mb, 50)
        self.assertGreater(big.peak_mb, 120)
        self.assertLess(big.peak_mb, 190)
        del ballast

    def test_output_and_status_come_back(self) -> None:
        done = sbs.run_child(["/bin/sh", "-c", "echo out; echo err >&2; exit 3"])
        self.assertEqual((done.returncode, done.stdout, done.stderr), (3, "out\n", "err\n"))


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
