"""cluster.slurm_forecast: the shard split, the checks made before anything is submitted, and
whole runs on a local one-node Slurm cluster compared byte for byte with one run of the program."""

from __future__ import annotations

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

from cluster import shards
from datatools.ett import N_VARS, SEQ_LEN, WINDOW_BYTES
from datatools.tests.fixtures import ToolTest

REPO = Path(__file__).resolve().parents[2]
PROGRAM = Path(os.environ.get("MORV_PATCHTST", REPO / "build" / "bin" / "morv-patchtst")).resolve()
LOCAL_CLUSTER = REPO / "cluster" / "local-cluster"
SLURM_COMMANDS = ["sbatch", "squeue", "scancel", "sinfo", "slurmctld", "slurmd", "munged", "munge", "unmunge"]


def slurm_missing() -> str | None:
    """Why no local cluster can be started here, or None."""
    missing = [c for c in SLURM_COMMANDS if shutil.which(c) is None]
    if missing:
        return f"Slurm is not installed: no {', '.join(missing)} on PATH (scripts/install-deps)"
    if os.geteuid() != 0:
        return "Slurm is not usable here: a local cluster needs root"
    return None


SLURM_MISSING = slurm_missing()


def write_windows(path: Path, count: int, seed: int = 2785) -> Path:
    """Random windows around 0 with standard deviation 1: no outside data."""
    rng = np.random.default_rng(seed)
    rng.standard_normal((count, SEQ_LEN, N_VARS)).astype("<f4").tofile(path)
    return path


def write_script(path: Path, body: str) -> Path:
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def run_forecast(*args: object, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "cluster.slurm_forecast", *map(str, args)], cwd=REPO,
                          env=dict(env if env is not None else os.environ, PYTHONDONTWRITEBYTECODE="1"),
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)


def error_lines(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("error:")]


class ShardSplitTest(ToolTest):
    def test_shards_hold_whole_windows_in_order_as_evenly_as_possible(self) -> None:
        for windows, k in [(1, 1), (3, 3), (7, 2), (7, 3), (10, 4), (11, 5), (2785, 5)]:
            with self.subTest(windows=windows, shards=k):
                # Window w holds the value w everywhere: the shards' contents show the order.
                source = self.dir / f"w{windows}.bin"
                np.repeat(np.arange(windows, dtype="<f4"), SEQ_LEN * N_VARS).tofile(source)
                sizes = shards.shard_sizes(windows, k)
                paths = [str(self.dir / f"{windows}_{k}_{i}.bin") for i in range(k)]

                shards.write_shards(str(source), sizes, paths)

                held = [np.fromfile(p, dtype="<f4").reshape(-1, SEQ_LEN * N_VARS) for p in paths]
                self.assertEqual([len(h) for h in held], sizes)
                self.assertLessEqual(max(sizes) - min(sizes), 1)
                self.assertGreaterEqual(min(sizes), 1)
                self.assertEqual([os.path.getsize(p) for p in paths], [s * WINDOW_BYTES for s in sizes])
                every_window = np.concatenate(held)
                self.assertTrue((every_window == every_window[:, :1]).all(), "a window was cut")
                np.testing.assert_array_equal(every_window[:, 0], np.arange(windows, dtype="<f4"))


class InputCheckTest(ToolTest):
    def test_bad_input_fails_before_anything_is_submitted(self) -> None:
        # A fake sbatch and squeue that only note being called.
        fake_slurm = self.dir / "fake-slurm"
        fake_slurm.mkdir()
        calls = self.dir / "slurm-calls"
        for command in ("sbatch", "squeue"):
            write_script(fake_slurm / command, f'echo "$0 $*" >> "{calls}"\nexit 1\n')
        no_slurm = self.dir / "empty-path"
        no_slurm.mkdir()
        program = write_script(self.dir / "program", "exit 0\n")
        plain_file = self.dir / "not-executable"
        plain_file.write_bytes(b"")
        three = write_windows(self.dir / "three.bin", 3)
        ragged = self.dir / "ragged.bin"
        ragged.write_bytes(three.read_bytes() + b"\0" * 4)
        empty = self.dir / "empty.bin"
        empty.write_bytes(b"")
        out = self.dir / "out.bin"
        good = {"--program": program, "--data": "ETTh1", "--windows": three, "--out": out, "--shards": 2,
                "--threads-per-shard": 1, "--workdir": self.dir / "work"}

        # (case, changed arguments, PATH, status, fragment of the error)
        cases = [
            ("ragged windows file", {"--windows": ragged}, fake_slurm, 1, "is not a positive multiple of 9408"),
            ("empty windows file", {"--windows": empty}, fake_slurm, 1, "size 0 is not a positive multiple"),
            ("missing windows file", {"--windows": self.dir / "none.bin"}, fake_slurm, 1, "No such file"),
            ("no shards", {"--shards": 0}, fake_slurm, 2, "--shards: '0': at least 1 is needed"),
            ("more shards than windows", {"--shards": 4}, fake_slurm, 1, "4 shards of 3 windows"),
            ("missing program", {"--program": self.dir / "nothing"}, fake_slurm, 1, "nothing: no such program"),
            ("program not executable", {"--program": plain_file}, fake_slurm, 1, "not-executable: not executable"),
            ("no sbatch on PATH", {}, no_slurm, 1, "no sbatch on PATH"),
            ("no threads", {"--threads-per-shard": 0}, fake_slurm, 2, "--threads-per-shard: '0': at least 1"),
            ("negative retries", {"--retries": -1}, fake_slurm, 2, "--retries: '-1': at least 0"),
            ("output is the input", {"--out": three}, fake_slurm, 1, "three.bin is also the input"),
            ("output in a missing folder", {"--out": self.dir / "none" / "out.bin"}, fake_slurm, 1,
             "no such folder"),
        ]
        for case, changes, path, status, fragment in cases:
            with self.subTest(case):
                args = [str(a) for key, value in {**good, **changes}.items() for a in (key, value)]
                before = self.snapshot()

                result = run_forecast(*args, env=dict(os.environ, PATH=str(path)))

                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(fragment, result.stderr)
                if status == 1:
                    self.assertEqual(result.stderr.splitlines(), error_lines(result.stderr), result.stderr)
                    self.assertEqual(len(error_lines(result.stderr)), 1, result.stderr)
                else:
                    self.assertTrue(result.stderr.startswith("usage: "), result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(self.snapshot(), before)  # no shards, no --out, no sbatch call


@unittest.skipIf(SLURM_MISSING is not None, SLURM_MISSING)
class OnLocalClusterTest(unittest.TestCase):
    """Runs on a cluster of this machine alone, started for these tests in a temporary folder."""

    WINDOWS = 2785
    SHARDS = 5

    @classmethod
    def setUpClass(cls) -> None:
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.dir = Path(tmp.name)
        cluster = cls.dir / "cluster"
        cls.addClassCleanup(subprocess.run, [str(LOCAL_CLUSTER), "stop", str(cluster)], check=True)
        started = subprocess.run([str(LOCAL_CLUSTER), "start", str(cluster)], capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL)
        if started.returncode != 0:
            raise AssertionError(f"local-cluster start failed:\n{started.stderr}")
        conf = started.stdout.strip().removeprefix("export SLURM_CONF=")
        cls.env = dict(os.environ, SLURM_CONF=conf)

        cls.windows = write_windows(cls.dir / "windows.bin", cls.WINDOWS)
        one_run = cls.dir / "one-run.bin"
        subprocess.run([str(PROGRAM), "--data", "ETTh1", "--windows", str(cls.windows), "--threads", "1",
                        "--out", str(one_run)], check=True, capture_output=True)
        cls.expected = one_run.read_bytes()

    def setUp(self) -> None:
        tmp = tempfile.TemporaryDirectory(dir=self.dir)
        self.addCleanup(tmp.cleanup)
        self.case_dir = Path(tmp.name)

    def forecast(self, program: Path, out: Path, workdir: Path, *extra: object,
                 windows: Path | None = None, shards: int = SHARDS) -> subprocess.CompletedProcess:
        return run_forecast("--program", program, "--data", "ETTh1", "--windows", windows or self.windows,
                            "--out", out, "--shards", shards, "--threads-per-shard", 1, "--workdir", workdir,
                            *extra, env=self.env)

    def test_sharded_run_is_byte_identical_to_one_run(self) -> None:
        # A folder name that would run code if a path reached the job script unquoted, and
        # that holds sbatch's own %-pattern for the array index.
        workdir = self.case_dir / "work %a $(touch pwned) 'quoted\" `touch pwned`;"
        out = self.case_dir / "out.bin"

        result = self.forecast(PROGRAM, out, workdir)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(out.read_bytes() == self.expected, "the joined forecasts differ from one run's")
        self.assertEqual(list(self.case_dir.rglob("pwned")) + list(REPO.glob("pwned")), [])
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), self.SHARDS + 1, result.stdout)
        predict_ms = []
        for i, line in enumerate(lines[:-1]):
            self.assertRegex(line, rf"^shard {i}: morv-patchtst data=ETTh1 windows=557 threads=1 repeats=1 "
                                   r"predict_ms=\d+\.\d+$")
            predict_ms.append(float(line.rpartition("=")[2]))
        totals = dict(field.split("=") for field in lines[-1].split())
        self.assertEqual((totals["windows"], totals["shards"]), (str(self.WINDOWS), str(self.SHARDS)))
        self.assertAlmostEqual(float(totals["predict_ms_sum"]), sum(predict_ms), places=2)
        # Not a terminal: a plain line each time the count grows, up to all shards.
        counts = [int(n) for n in re.findall(rf"(?m)^shards done (\d+)/{self.SHARDS}$", result.stderr)]
        self.assertEqual(counts, sorted(set(counts)), result.stderr)
        self.assertEqual(counts[-1], self.SHARDS, result.stderr)
        self.assertNotIn("\r", result.stderr)

    def test_a_shard_that_fails_once_is_run_again(self) -> None:
        marker = self.case_dir / "failed-once"
        program = write_script(self.case_dir / "fails-once", f"""
case "$*" in
  *shard_2.bin*) if [ ! -e '{marker}' ]; then : > '{marker}'; echo "error: planned failure" >&2; exit 3; fi ;;
esac
exec '{PROGRAM}' "$@"
""")
        workdir, out = self.case_dir / "work", self.case_dir / "out.bin"

        result = self.forecast(program, out, workdir)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(out.read_bytes() == self.expected, "the joined forecasts differ from one run's")
        self.assertTrue(marker.exists())
        self.assertIn("shard 2 failed: exit status 3; submitting it again (attempt 2 of 2", result.stderr)
        log = (workdir / "shard_2.log").read_text()
        self.assertEqual(log.count("### shard 2:"), 2, log)
        self.assertIn("error: planned failure", log)
        self.assertRegex(result.stdout, r"(?m)^shard 2: morv-patchtst data=ETTh1 windows=557 ")

    def test_failures_leave_out_untouched_and_name_each_shard_and_its_log(self) -> None:
        windows = write_windows(self.case_dir / "six.bin", 6)
        # (case, program body, extra arguments, attempts, fragment of each shard's reason)
        cases = [
            ("always fails", 'echo "error: broken" >&2; exit 1\n', [], 2, "exit status 1"),
            ("short forecast, no retry",
             'while [ $# -gt 0 ]; do [ "$1" = --out ] && printf 0123456789 > "$2"; shift; done\n',
             ["--retries", 0], 1, "holds 10 bytes, not 5376 (2 forecasts)"),
        ]
        for case, body, extra, attempts, reason in cases:
            with self.subTest(case):
                folder = self.case_dir / case.replace(" ", "-").replace(",", "")
                folder.mkdir()
                program = write_script(folder / "program", body)
                workdir, out = folder / "work", folder / "out.bin"
                out.write_bytes(b"an earlier forecast")

                result = self.forecast(program, out, workdir, *extra, windows=windows, shards=3)

                self.assertEqual(result.returncode, 1, result.stderr)
                errors = error_lines(result.stderr)
                self.assertEqual(len(errors), 1, result.stderr)
                for i in range(3):
                    self.assertIn(f"shard {i} failed after {attempts} attempt", errors[0])
                    self.assertIn(f"log {workdir / f'shard_{i}.log'}", errors[0])
                    self.assertEqual((workdir / f"shard_{i}.bin").stat().st_size, 2 * WINDOW_BYTES)
                    self.assertEqual((workdir / f"shard_{i}.log").read_text().count("### shard"), attempts)
                self.assertEqual(errors[0].count(reason), 3, errors[0])
                self.assertEqual(out.read_bytes(), b"an earlier forecast")
                self.assertEqual([p.name for p in folder.glob(".out.bin*")], [])
                self.assertEqual(result.stdout, "")

    def test_a_job_slurm_refuses_is_one_error_line(self) -> None:
        out = self.case_dir / "out.bin"

        result = self.forecast(PROGRAM, out, self.case_dir / "work", "--partition", "no-such-partition")

        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertRegex(result.stderr, r"^error: sbatch did not take the job: .*partition")
        self.assertFalse(out.exists())


if __name__ == "__main__":
    unittest.main()
