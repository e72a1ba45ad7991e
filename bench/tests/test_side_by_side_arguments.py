"""bench.side_by_side without timing: its arguments, its modules' imports, the run order, and the
children it runs."""

from __future__ import annotations

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from bench import side_by_side as sbs
from bench.tests.fake_build import REPO, make_fake_build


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


if __name__ == "__main__":
    unittest.main()
