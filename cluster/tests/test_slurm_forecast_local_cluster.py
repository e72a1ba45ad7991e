"""cluster.slurm_forecast on a local one-node Slurm cluster: whole runs compared byte for byte with
one run of the program, failures, signals, jobs Slurm refuses, and clusters side by side."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from cluster.tests.slurm_forecast_runs import (BLOCKS, FORECAST, LOCAL_CLUSTER, PROGRAM, REPO, SLURM_MISSING,
                                               ended_words, error_lines, failing_once, forecast_once, keep_sending,
                                               run_folder, run_forecast, signal_sender, start_forecast, write_script,
                                               write_series, write_windows)
from morv_patchtst.core.shapes import WINDOW_BYTES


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
        # A folder name that would run code if a path reached the job script unquoted, that
        # holds sbatch's own %-patterns, and a line break.
        workdir = self.case_dir / "work %a %%j $(touch pwned) 'quoted\" `touch pwned`;\nline"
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
        program = failing_once(self.case_dir, shard=2)
        marker = self.case_dir / "failed-once"
        workdir, out = self.case_dir / "work", self.case_dir / "out.bin"

        result = self.forecast(program, out, workdir)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(out.read_bytes() == self.expected, "the joined forecasts differ from one run's")
        self.assertTrue(marker.exists())
        self.assertIn("shard 2 failed: exit status 3; submitting it again (attempt 2 of 2", result.stderr)
        log = run_folder(workdir).joinpath("shard_2.log").read_text()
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
                run = run_folder(workdir)
                for i in range(3):
                    self.assertIn(f"shard {i} failed after {attempts} attempt", errors[0])
                    self.assertIn(f"log {run / f'shard_{i}.log'}", errors[0])
                    self.assertEqual((run / f"shard_{i}.bin").stat().st_size, 2 * WINDOW_BYTES)
                    self.assertEqual((run / f"shard_{i}.log").read_text().count("### shard"), attempts)
                self.assertEqual(errors[0].count(reason), 3, errors[0])
                self.assertEqual(out.read_bytes(), b"an earlier forecast")
                self.assertEqual([p.name for p in folder.glob(".out.bin*")], [])
                self.assertEqual(result.stdout, "")

    def test_further_signals_while_cancelling_leave_no_job_running(self) -> None:
        # (case, first signal, further signal, again and again from 10 ms later, to the tool's whole
        # process group as a terminal sends Ctrl-C)
        cases = [("Ctrl-C again and again", signal.SIGINT, signal.SIGINT, True),
                 ("SIGTERM, then SIGHUP again and again", signal.SIGTERM, signal.SIGHUP, False)]
        program = write_script(self.case_dir / "slow", f'sleep 60\nexec "{PROGRAM}" "$@"\n')
        for case, first, second, to_group in cases:
            with self.subTest(case):
                workdir, out = self.case_dir / f"work-{first}", self.case_dir / f"out-{first}.bin"
                process = start_forecast("--program", program, "--data", "ETTh1", "--windows", self.windows,
                                         "--out", out, "--shards", 2, "--threads-per-shard", 1, "--workdir", workdir,
                                         env=self.env, new_session=True)
                send = signal_sender(process, to_group)
                for _ in range(600):  # until a task runs: its log is there
                    if list(workdir.glob("run-*/shard_*.log")):
                        break
                    self.assertIsNone(process.poll(), "the tool ended before a task ran")
                    time.sleep(0.1)

                send(first)
                keep_sending(process, send, second)
                _, stderr = process.communicate(timeout=120)

                self.assertEqual(process.returncode, 128 + first, stderr)
                self.assertEqual(len(error_lines(stderr)), 1, stderr)
                found = re.match(rf"^error: {ended_words(first)}; job (\d+) cancelled; the shards are in ",
                                 error_lines(stderr)[0])
                self.assertIsNotNone(found, stderr)
                queue = subprocess.run(["squeue", "--noheader", "--array", f"--jobs={found[1]}", "--format=%T"],
                                       env=self.env, capture_output=True, text=True)
                self.assertNotIn("RUNNING", queue.stdout)
                self.assertNotIn("PENDING", queue.stdout)
                self.assertFalse(out.exists())

    def test_morv_forecast_with_a_block_is_byte_identical_to_one_run(self) -> None:
        windows = write_series(self.case_dir / "series.bin", 40, 12)
        network = ["--params", BLOCKS / "etth1.bin", "--vars", 12, "--horizon", 48]
        expected = forecast_once(windows, self.case_dir / "one-run.bin", *network)
        out = self.case_dir / "out.bin"

        result = run_forecast("--program", FORECAST, *network, "--windows", windows, "--out", out, "--shards", 3,
                              "--threads-per-shard", 1, "--workdir", self.case_dir / "work", env=self.env)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(out.read_bytes() == expected, "the joined forecasts differ from one run's")
        self.assertEqual(Path(f"{out}.forecast.json").read_bytes(),
                         (self.case_dir / "one-run.bin.forecast.json").read_bytes())
        self.assertRegex(result.stdout, rf"(?m)^shard 2: morv-forecast data={re.escape(str(BLOCKS / 'etth1.bin'))} "
                                        r"windows=13 threads=1 ")

    def test_a_job_slurm_refuses_is_one_error_line(self) -> None:
        out = self.case_dir / "out.bin"

        result = self.forecast(PROGRAM, out, self.case_dir / "work", "--partition", "no-such-partition")

        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertRegex(result.stderr, r"^error: sbatch did not take the job: .*partition")
        self.assertFalse(out.exists())

    def test_a_job_that_asks_for_more_cpus_than_any_node_has_ends_the_run(self) -> None:
        out = self.case_dir / "out.bin"
        threads = (os.cpu_count() or 1) + 1  # the one node has every CPU of this machine

        result = run_forecast("--program", PROGRAM, "--data", "ETTh1", "--windows", self.windows, "--out", out,
                              "--shards", 2, "--threads-per-shard", threads, "--workdir", self.case_dir / "work",
                              env=self.env)

        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(error_lines(result.stderr)[0], r"^error: job (\d+) can never start: Slurm holds it pending "
                                                        r"for PartitionConfig .*; job \1 cancelled; ")
        self.assertFalse(out.exists())


def processes_naming(text: str) -> list[str]:
    """The command lines of the processes that hold text (a cluster's folder) in theirs."""
    found = []
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            words = cmdline.read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue  # ended meanwhile
        if text in words:
            found.append(words)
    return found


# Another one-node cluster of this machine, as such clusters are made by hand: its munged on the
# default socket with the machine's key, started as the munge user and stopped by the default pid file.
# It runs in a mount namespace of its own with a /run/munge of its own, so the machine's munged is never
# met (the rest of /run is the machine's: starts elsewhere take their ports under the same lock).
PRIVATE_MUNGE_RUN = "mkdir -p /run/munge && mount -t tmpfs -o mode=0755 tmpfs /run/munge"
FOREIGN_CLUSTER = PRIVATE_MUNGE_RUN + r""" || exit 90
set -u
foreign_start() { install -d -o munge -g munge -m 0755 /run/munge && su -s /bin/sh munge -c "$(command -v munged)"; }
foreign_stop() {
  pid=$(cat /run/munge/munged.pid 2>/dev/null) || return 0
  rm -f /run/munge/munged.pid
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = munged ] || return 0
  kill "$pid"
  while [ -d "/proc/$pid" ]; do sleep 0.1; done
}
trap 'foreign_stop; "$LOCAL_CLUSTER" stop "$DIR"' EXIT
if [ "$FOREIGN_FIRST" = yes ]; then foreign_start || exit 91; fi
started=$("$LOCAL_CLUSTER" start "$DIR") || exit 92
eval "$started"
foreign_stop
timeout 120 sbatch --wait --wrap=true --output="$DIR.job.log" >/dev/null 2>&1
echo "job=$?"
foreign_start
echo "foreign start=$?"
"$LOCAL_CLUSTER" stop "$DIR"
munge -n 2>/dev/null | unmunge >/dev/null 2>&1
echo "foreign after stop=$?"
"""


@unittest.skipIf(SLURM_MISSING is not None, SLURM_MISSING)
class LocalClustersSideBySideTest(unittest.TestCase):
    def setUp(self) -> None:
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = Path(tmp.name)

    def start(self, folder: Path) -> str:
        """The cluster's slurm.conf, once it runs; it is stopped at the test's end."""
        self.addCleanup(subprocess.run, [str(LOCAL_CLUSTER), "stop", str(folder)])
        started = subprocess.run([str(LOCAL_CLUSTER), "start", str(folder)], capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL)
        self.assertEqual(started.returncode, 0, started.stderr)
        return started.stdout.strip().removeprefix("export SLURM_CONF=")

    def test_a_cluster_outlives_another_clusters_munged(self) -> None:
        # (case, whether the other cluster's munged ran before this cluster started): either way the
        # other one is stopped as such clusters stop theirs, by the default pid file, and started again.
        # Its /run/munge is the namespace's own, so the machine's munged is never touched.
        cases = [("its munged there first", "yes"), ("its stop after this cluster started", "no")]
        private = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", PRIVATE_MUNGE_RUN],
                                 capture_output=True, text=True)
        if private.returncode != 0:
            self.skipTest(f"no mount namespace with a /run/munge of its own here: {private.stderr.strip()}")
        for case, first in cases:
            with self.subTest(case):
                folder = self.dir / f"cluster-{first}"
                done = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c",
                                       FOREIGN_CLUSTER], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                      timeout=300, env=dict(os.environ, LOCAL_CLUSTER=str(LOCAL_CLUSTER),
                                                            DIR=str(folder), FOREIGN_FIRST=first))

                self.assertEqual(done.returncode, 0, done.stderr)
                said = dict(line.split("=") for line in done.stdout.splitlines())
                self.assertEqual(said["job"], "0", f"the other cluster's munged stopped this one\n{done.stderr}")
                self.assertEqual(said["foreign start"], "0", done.stderr)
                self.assertEqual(said["foreign after stop"], "0", "stopping this cluster stopped the other's munged")
                self.assertEqual(processes_naming(str(folder)), [])

    def test_clusters_side_by_side_each_stop_only_their_own_daemons(self) -> None:
        first, second = self.dir / "first", self.dir / "second"
        confs = {folder: self.start(folder) for folder in (first, second)}

        subprocess.run([str(LOCAL_CLUSTER), "stop", str(first)], check=True)

        self.assertEqual(processes_naming(str(first)), [])
        job = subprocess.run(["sbatch", "--wait", "--wrap=true", f"--output={self.dir}/job.log"],
                             env=dict(os.environ, SLURM_CONF=confs[second]), capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(job.returncode, 0, f"stopping one cluster stopped what another one uses\n{job.stderr}")

        subprocess.run([str(LOCAL_CLUSTER), "stop", str(second)], check=True)

        self.assertEqual(processes_naming(str(second)), [])


if __name__ == "__main__":
    unittest.main()
