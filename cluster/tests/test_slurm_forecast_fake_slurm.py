"""cluster.slurm_forecast on stand-ins for Slurm's commands: what a run reads back, signals, jobs that
cannot start, and folders and files it may not write."""

from __future__ import annotations

import os
import json
import pwd
import re
import shutil
import signal
import subprocess
import time
import unittest
from pathlib import Path

from cluster.tests import fake_slurm
from cluster.tests.slurm_forecast_runs import (BLOCKS, FORECAST, PROGRAM, REPO, ended_words, error_lines,
                                               failing_once, forecast_once, keep_sending, member_blocks, run_folder,
                                               run_forecast, signal_sender, start_forecast, write_script, write_series,
                                               write_windows)
from morv_patchtst.core import forecast_record, network_file
from morv_patchtst.core.errors import ToolError
from morv_patchtst.tests.fixtures import ToolTest


def mount_tmpfs(test: unittest.TestCase, folder: Path, options: str) -> None:
    """A small tmpfs on folder for the test's length; the test is skipped where mounting is not allowed."""
    folder.mkdir()
    if os.geteuid() != 0 or shutil.which("mount") is None:
        test.skipTest("mounting a tmpfs needs root and mount")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)], capture_output=True,
                             text=True)
    if mounted.returncode != 0:
        test.skipTest(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    test.addCleanup(subprocess.run, ["umount", str(folder)], check=True)


def one_run(windows: Path, data: str, out: Path) -> bytes:
    subprocess.run([str(PROGRAM), "--data", data, "--windows", str(windows), "--threads", "1", "--out", str(out)],
                   check=True, capture_output=True)
    return out.read_bytes()


class FakeSbatchPatternTest(unittest.TestCase):
    def test_output_patterns_expand_left_to_right_as_slurm_does(self) -> None:
        # (--output, the path of task 3 of job 128 named morv-forecast)
        cases = [
            ("shard_%a.log", "shard_3.log"),
            ("%%a", "%a"),
            ("%%%a", "%3"),
            ("%%%%a", "%%a"),
            ("w %%a %%j %%A/shard_%a.log", "w %a %j %A/shard_3.log"),
            ("%A_%a.%j", "128_3.128"),
            ("job%4j-%2a.out", "job0128-03.out"),
            ("%x-%a", "morv-forecast-3"),
            ("100%", "100%"),
            ("%q %a", "%q 3"),
        ]
        for pattern, expected in cases:
            with self.subTest(pattern):
                self.assertEqual(fake_slurm.expand_output(pattern, "128", 3, "morv-forecast"), expected)


class OnFakeSlurmTest(ToolTest):
    """Runs whose jobs go to stand-ins for sbatch, squeue and scancel: no root, no cluster."""

    def setUp(self) -> None:
        super().setUp()
        self.state = self.dir / "slurm-state"
        self.env = dict(os.environ, **fake_slurm.install(self.dir / "slurm-bin", self.state))
        self.windows = write_windows(self.dir / "windows.bin", 4)
        self.expected = {data: one_run(self.windows, data, self.dir / f"{data}.bin") for data in ("ETTh1", "ETTh2")}

    def set_plan(self, **plan: str) -> None:
        (self.state / "plan.json").write_text(json.dumps(plan))

    def calls(self, command: str) -> list[str]:
        path = self.state / "calls"
        return [line for line in path.read_text().splitlines() if line.startswith(command)] if path.exists() else []

    def slow_program(self, seconds: float) -> Path:
        return write_script(self.dir / f"slow{seconds}", f'sleep {seconds}\nexec "{PROGRAM}" "$@"\n')

    def args(self, program: Path, data: str, out: Path, workdir: Path, *extra: object,
             windows: Path | None = None) -> list[object]:
        return ["--program", program, "--data", data, "--windows", windows or self.windows, "--out", out,
                "--shards", 2, "--threads-per-shard", 1, "--workdir", workdir, *extra]

    def wait_for_job(self, process: subprocess.Popen, submissions: int = 1) -> str:
        """The id of the job the tool submitted, once sbatch has been called that often."""
        for _ in range(200):
            if len(self.calls("sbatch")) >= submissions:
                break
            self.assertIsNone(process.poll(), "the tool ended before submitting")
            time.sleep(0.05)
        return str(1000 + submissions - 1)

    def test_every_ending_signal_cancels_the_job_and_says_so(self) -> None:
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name):
                out = self.dir / f"out-{signum}.bin"
                process = start_forecast(*self.args(self.slow_program(30), "ETTh1", out, self.dir / "work"),
                                         env=self.env)
                job = self.wait_for_job(process, submissions=len(self.calls("sbatch")) + 1)

                process.send_signal(signum)
                _, stderr = process.communicate(timeout=60)

                self.assertEqual(process.returncode, 128 + signum, stderr)
                self.assertIn(f"scancel {job}", self.calls("scancel"))
                self.assertEqual(len(error_lines(stderr)), 1, stderr)
                self.assertRegex(error_lines(stderr)[0], rf"; job {job} cancelled; the shards are in ")
                self.assertFalse(out.exists())

    def test_a_cancel_that_fails_is_reported_as_such(self) -> None:
        self.set_plan(scancel="unreachable")
        process = start_forecast(*self.args(self.slow_program(30), "ETTh1", self.dir / "out.bin", self.dir / "work"),
                                 env=self.env)
        job = self.wait_for_job(process)

        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=60)

        self.assertEqual(process.returncode, 128 + signal.SIGTERM, stderr)
        self.assertNotIn("cancelled", stderr)
        self.assertIn(f"ended by SIGTERM; job {job} may still be running: scancel failed (scancel: error: "
                      "Kill job error", stderr)
        self.assertIn("Unable to contact slurm controller", stderr)
        for runner in (json.loads(p.read_text())["runner"] for p in self.state.glob("job_*.json")):
            os.killpg(runner, signal.SIGKILL)

    def test_a_run_reads_back_only_what_its_own_job_wrote(self) -> None:
        # A run whose job could not be cancelled leaves ETTh2 tasks running; their files land in the
        # middle of a later ETTh1 run in the same --workdir, and of one beside it.
        workdir = self.dir / "work"
        self.set_plan(scancel="unreachable")
        stale = start_forecast(*self.args(self.slow_program(2), "ETTh2", self.dir / "stale.bin", workdir),
                               env=self.env)
        self.wait_for_job(stale)
        stale.send_signal(signal.SIGTERM)
        stale.communicate(timeout=60)
        self.set_plan()
        later = [(data, self.dir / f"later-{data}.bin") for data in ("ETTh1", "ETTh2", "ETTh1")]

        runs = [start_forecast(*self.args(self.slow_program(4), data, out, workdir), env=self.env)
                for data, out in later]
        results = [run.communicate(timeout=120) for run in runs]

        for (data, out), run, (_, stderr) in zip(later, runs, results):
            self.assertEqual(run.returncode, 0, stderr)
            self.assertTrue(out.read_bytes() == self.expected[data], f"{out.name} holds another run's forecasts")
        self.assertEqual(len({p.parent for p in workdir.rglob("forecast_shard.sh")}), 4, "runs shared a folder")

    def test_files_of_the_user_in_the_workdir_are_never_touched(self) -> None:
        workdir = self.dir / "work"
        workdir.mkdir()
        # Every name the tool has used for its own files, held by the user's files.
        names = ["shard_1.bin", "status_0", "status_1", "forecast_1.bin", "shard_0.log", "forecast_shard.sh",
                 "status_0.job1000", "forecast_0.job1000.bin"]
        for name in names:
            (workdir / name).write_text(f"the user's {name}")
        windows = workdir / "shard_0.bin"
        shutil.copyfile(self.windows, windows)
        out = workdir / "forecast_0.bin"

        result = run_forecast(*self.args(PROGRAM, "ETTh1", out, workdir, windows=windows), env=self.env)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(out.read_bytes() == self.expected["ETTh1"])
        self.assertTrue(windows.read_bytes() == self.windows.read_bytes(), "the windows file was changed")
        for name in names:
            self.assertEqual((workdir / name).read_text(), f"the user's {name}")
        self.assertEqual(sorted(p.name for p in run_folder(workdir).iterdir()),
                         ["forecast_shard.sh", "shard_0.log", "shard_1.log"])

    def test_a_job_that_cannot_start_ends_the_run(self) -> None:
        # (case, what the cluster does, extra arguments, fragment of the error, fragment of stderr)
        cases = [
            ("reason that never clears", {"pending": "BadConstraints"}, [],
             "can never start: Slurm holds it pending for BadConstraints", ""),
            ("timeout while waiting for resources", {"pending": "Resources"}, ["--timeout", "1.5"],
             "the shards were not done within --timeout 1.5 s (job 1000: 0 running, 2 pending (Resources))",
             "job 1000 waiting: Resources\n"),
        ]
        for case, plan, extra, fragment, told in cases:
            with self.subTest(case):
                shutil.rmtree(self.state)
                self.env.update(fake_slurm.install(self.dir / "slurm-bin", self.state, plan))
                out = self.dir / "out.bin"

                result = run_forecast(*self.args(PROGRAM, "ETTh1", out, self.dir / "work", *extra), env=self.env)

                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(len(error_lines(result.stderr)), 1, result.stderr)
                self.assertIn(fragment, error_lines(result.stderr)[0])
                self.assertIn("; job 1000 cancelled; the shards are in ", error_lines(result.stderr)[0])
                self.assertIn(told, result.stderr)
                self.assertEqual(self.calls("scancel"), ["scancel 1000"])
                self.assertFalse(out.exists())

    def test_morv_forecast_shards_whole_windows_of_k_series(self) -> None:
        # A block of its own at a path with a space (quoted into the job script, and
        # echoed in the summary lines), K series a window that do not fill the
        # last pass, a horizon short of 96, and shards of unequal sizes.
        block = self.dir / "my block.bin"
        block.write_bytes((BLOCKS / "etth2.bin").read_bytes())
        # Three members trained for 12 steps: without --horizon the tasks forecast 12.
        members = self.dir / "three members.bin"
        members.write_bytes(network_file.network_bytes(network_file.Network(member_blocks(3), 12, {"seed": 1})))
        # Two members of logarithms: the windows they read are above 0.
        logs = self.dir / "logarithms.bin"
        logs.write_bytes(network_file.network_bytes(network_file.Network(member_blocks(2), 24, {}, "log")))
        # (case, the network's and shapes' options, K, H)
        cases = [("a block, 4 series, 24 steps", ["--params", block, "--vars", 4, "--horizon", 24], 4, 24),
                 ("two members of logarithms, 5 series", ["--params", logs, "--vars", 5], 5, 24),
                 ("built-in, 12 series, all 96 steps", ["--data", "ETTh1", "--vars", 12], 12, 96),
                 ("a block, one series, one step", ["--params", block, "--vars", 1, "--horizon", 1], 1, 1),
                 ("three members, 3 series, their 12 steps", ["--params", members, "--vars", 3], 3, 12)]
        for case, network, k, h in cases:
            with self.subTest(case):
                windows = write_series(self.dir / f"series{k}.bin", 5, k, positive=network[1] == logs)
                out = self.dir / f"out{k}.bin"
                expected = forecast_once(windows, self.dir / f"one{k}.bin", *network)
                self.assertEqual(len(expected), 5 * h * k * 4)

                result = run_forecast("--program", FORECAST, *network, "--windows", windows, "--out", out,
                                      "--shards", 3, "--threads-per-shard", 2, "--workdir", self.dir / "work",
                                      env=self.env)

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(out.read_bytes() == expected, "the joined forecasts differ from one run's")
                shown = re.escape(str(network[1]))
                for i, n in enumerate((2, 2, 1)):
                    self.assertRegex(result.stdout, rf"(?m)^shard {i}: morv-forecast data={shown} windows={n} "
                                                    r"threads=2 repeats=1 predict_ms=\d+\.\d{3}$")
                self.assertRegex(result.stdout, r"(?m)^windows=5 shards=3 threads_per_shard=2 .* "
                                                r"predict_ms_sum=\d+\.\d{3}$")

    def test_the_joined_file_has_the_record_one_run_of_the_program_writes(self) -> None:
        # Paths as given, relative to the folder both run in: a network whose name holds a quote and a
        # space, windows whose name holds a tab (escaped as morv-forecast escapes it, \u0009).
        block = self.dir / 'my "block".bin'
        block.write_bytes((BLOCKS / "etth2.bin").read_bytes())
        members = self.dir / "three members.bin"
        members.write_bytes(network_file.network_bytes(network_file.Network(member_blocks(3), 12, {"seed": 1})))

        def given(path: Path) -> str:
            return os.path.relpath(path, REPO)
        # (case, program, network and shape options, K, H; K None for morv-patchtst, which records nothing)
        cases = [("a block, 4 series, 24 steps", FORECAST, ["--params", given(block), "--vars", 4, "--horizon", 24],
                  4, 24),
                 ("three members, 3 series, their 12 steps", FORECAST, ["--params", given(members), "--vars", 3],
                  3, 12),
                 ("built-in, 12 series", FORECAST, ["--data", "ETTh1", "--vars", 12], 12, 96),
                 ("morv-patchtst", PROGRAM, ["--data", "ETTh1"], None, 96)]
        for case, program, network, k, h in cases:
            with self.subTest(case):
                folder = self.dir / case.replace(" ", "-").replace(",", "")
                folder.mkdir()
                windows = write_series(folder / "series\t.bin", 5, k or 7)
                one, out = folder / "one.bin", folder / "out.bin"
                subprocess.run([str(program), *map(str, network), "--windows", given(windows), "--threads", "1",
                                "--out", str(one)], cwd=REPO, check=True, capture_output=True)
                one_record = Path(forecast_record.record_path(one))

                result = run_forecast("--program", program, *network, "--windows", given(windows), "--out", out,
                                      "--shards", 3, "--threads-per-shard", 1, "--workdir", folder / "work",
                                      env=self.env)

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(out.read_bytes() == one.read_bytes(), "the joined forecasts differ from one run's")
                record = Path(forecast_record.record_path(out))
                self.assertEqual(record.exists(), one_record.exists())
                self.assertEqual(sorted(p.name for p in run_folder(folder / "work").iterdir()),
                                 ["forecast_shard.sh", "shard_0.log", "shard_1.log", "shard_2.log"])
                if k is None:
                    continue
                self.assertEqual(record.read_bytes(), one_record.read_bytes())
                self.assertEqual(forecast_record.written(str(out)), forecast_record.Written(str(record), k, h))
                forecast_record.check_shape(str(out), k, h)
                with self.assertRaisesRegex(ToolError, rf"says morv-forecast wrote {k} series per step"):
                    forecast_record.check_shape(str(out), k + 1, h)

    def test_a_failed_shard_is_submitted_again_alone(self) -> None:
        program = failing_once(self.dir, shard=1)
        out = self.dir / "out.bin"

        result = run_forecast(*self.args(program, "ETTh1", out, self.dir / "work"), env=self.env)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(out.read_bytes() == self.expected["ETTh1"])
        self.assertEqual([call.split()[2] for call in self.calls("sbatch")], ["--array=0,1", "--array=1"])
        self.assertIn("shard 1 failed: exit status 3; submitting it again (attempt 2 of 2", result.stderr)

    def wait_for_call(self, process: subprocess.Popen, command: str, count: int) -> None:
        for _ in range(400):
            if len(self.calls(command)) >= count:
                return
            self.assertIsNone(process.poll(), f"the tool ended before calling {command}")
            time.sleep(0.025)
        self.fail(f"no {command} call")

    def test_further_signals_while_cancelling_do_not_stop_the_cancellation(self) -> None:
        self.set_plan(scancel="slow")  # a second to answer: the second signal comes while it works
        # (case, first signal, further signal, to the tool's whole process group as a terminal sends
        # Ctrl-C, once while scancel works (else again and again from 10 ms after the first))
        cases = [
            ("Ctrl-C twice, the second while scancel works", signal.SIGINT, signal.SIGINT, True, True),
            ("Ctrl-C again and again", signal.SIGINT, signal.SIGINT, True, False),
            ("SIGTERM, then SIGHUP while scancel works", signal.SIGTERM, signal.SIGHUP, False, True),
            ("SIGTERM, then SIGHUP again and again", signal.SIGTERM, signal.SIGHUP, False, False),
        ]
        for case, first, second, to_group, during_scancel in cases:
            with self.subTest(case):
                out = self.dir / "out.bin"
                process = start_forecast(*self.args(self.slow_program(30), "ETTh1", out, self.dir / "work"),
                                         env=self.env, new_session=True)
                send = signal_sender(process, to_group)
                job = self.wait_for_job(process, submissions=len(self.calls("sbatch")) + 1)
                # sbatch is done once squeue is asked: a terminal's Ctrl-C reaches what runs in the group.
                self.wait_for_call(process, "squeue", len(self.calls("squeue")) + 1)
                scancels = len(self.calls("scancel"))

                send(first)
                if during_scancel:
                    self.wait_for_call(process, "scancel", scancels + 1)
                    send(second)
                else:
                    keep_sending(process, send, second)
                _, stderr = process.communicate(timeout=60)

                self.assertEqual(process.returncode, 128 + first, stderr)
                self.assertEqual(len(error_lines(stderr)), 1, stderr)
                self.assertRegex(error_lines(stderr)[0],
                                 rf"^error: {ended_words(first)}; job {job} cancelled; the shards are in ")
                self.assertTrue(json.loads((self.state / f"job_{job}.json").read_text())["cancelled"],
                                "the job goes on")
                self.assertFalse(out.exists())

    def test_a_timeout_tells_the_queue_as_squeue_last_showed_it(self) -> None:
        # (--timeout, how the job stood): squeue is first asked a second after the submission.
        cases = [(0.5, "not seen in the queue yet"), (3, "2 running, 0 pending ()")]
        for timeout, seen in cases:
            with self.subTest(timeout=timeout):
                out, workdir = self.dir / "out.bin", self.dir / f"work-{timeout}"

                result = run_forecast(*self.args(self.slow_program(30), "ETTh1", out, workdir, "--timeout", timeout),
                                      env=self.env)

                job = str(999 + len(self.calls("sbatch")))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(error_lines(result.stderr),
                                 [f"error: the shards were not done within --timeout {timeout:g} s (job {job}: "
                                  f"{seen}); job {job} cancelled; the shards are in {run_folder(workdir)}"],
                                 result.stderr)
                self.assertFalse(out.exists())

    def test_a_workdir_holding_slurm_patterns_is_used_as_it_is(self) -> None:
        workdir = self.dir / "work %a %%a %A %j 100%"
        out = self.dir / "out.bin"

        # A timeout: a task whose log cannot be opened would leave the run waiting for good.
        result = run_forecast(*self.args(PROGRAM, "ETTh1", out, workdir, "--timeout", 60), env=self.env)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(out.read_bytes() == self.expected["ETTh1"])
        self.assertEqual(sorted(p.name for p in run_folder(workdir).iterdir()),
                         ["forecast_shard.sh", "shard_0.log", "shard_1.log"])
        self.assertEqual([p.name for p in self.dir.glob("work*")], [workdir.name])

    def test_an_out_the_user_may_not_write_is_refused_before_submitting(self) -> None:
        # As root, file modes do not stop a write: then the tool runs as nobody for those cases.
        user, no_user = None, None
        if os.geteuid() == 0:
            try:
                user = pwd.getpwnam("nobody").pw_uid
            except KeyError:
                no_user = "running as root with no user nobody to drop to"
        self.dir.chmod(0o755)
        open_folder = self.dir / "open"
        open_folder.mkdir(mode=0o777)
        open_folder.chmod(0o777)
        read_only_file = open_folder / "read-only.bin"
        read_only_file.write_bytes(b"an earlier forecast")
        read_only_file.chmod(0o444)
        closed_folder = self.dir / "closed"
        closed_folder.mkdir()
        writable_file = closed_folder / "writable.bin"  # but not to be replaced: the rename needs the folder
        writable_file.write_bytes(b"an earlier forecast")
        writable_file.chmod(0o666)
        closed_folder.chmod(0o555)
        read_only_fs = self.dir / "read-only-fs"
        # (case, --out, the cause named, whether file modes must stop the tool, on a read-only mount)
        cases = [
            ("a read-only file", read_only_file, "Permission denied", True, False),
            ("a new file in a folder the user cannot write", closed_folder / "out.bin", "Permission denied", True,
             False),
            ("a file in a folder the user cannot write", writable_file, "Permission denied", True, False),
            ("a file on a read-only file system", read_only_fs / "old.bin", "Read-only file system", False, True),
        ]
        for case, out, cause, by_modes, read_only_mount in cases:
            with self.subTest(case):
                if by_modes and no_user:
                    self.skipTest(no_user)
                if read_only_mount:
                    mount_tmpfs(self, read_only_fs, "size=64k,mode=0755")
                    out.write_bytes(b"an earlier forecast")
                    subprocess.run(["mount", "-o", "remount,ro", str(read_only_fs)], check=True)
                before = self.snapshot()

                result = run_forecast(*self.args(PROGRAM, "ETTh1", out, open_folder / "work"), env=self.env,
                                      user=user if by_modes else None)

                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, f"error: cannot write {out}: {cause}\n")
                self.assertEqual(self.snapshot(), before)  # no run folder, no probe, --out as it was
                self.assertEqual(self.calls("sbatch"), [])

    def test_a_full_workdir_is_named_as_such(self) -> None:
        full = self.dir / "full"
        mount_tmpfs(self, full, "size=64k")
        windows = write_windows(self.dir / "twenty.bin", 20)  # 184 KiB of shards

        result = run_forecast(*self.args(PROGRAM, "ETTh1", self.dir / "out.bin", full / "work", windows=windows),
                              env=self.env)

        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, rf"^error: cannot prepare {re.escape(str(full / 'work'))}/run-[^/]+: "
                                        r"No space left on device\n$")
        self.assertEqual(self.calls("sbatch"), [])

    def test_an_out_that_fails_after_the_job_names_the_folder_holding_the_forecasts(self) -> None:
        folder = self.dir / "gone"
        folder.mkdir()
        out, workdir = folder / "out.bin", self.dir / "work"
        process = start_forecast(*self.args(self.slow_program(2), "ETTh1", out, workdir), env=self.env)
        job = self.wait_for_job(process)

        folder.rmdir()  # while the job runs
        _, stderr = process.communicate(timeout=60)

        run = run_folder(workdir)
        self.assertEqual(process.returncode, 1, stderr)
        self.assertEqual(error_lines(stderr), [f"error: cannot write {out}: No such file or directory; "
                                               f"the forecasts are kept in {run}"], stderr)
        kept = b"".join((run / f"forecast_{i}.job{job}.bin").read_bytes() for i in range(2))
        self.assertTrue(kept == self.expected["ETTh1"], "the kept forecasts are not the run's")


if __name__ == "__main__":
    unittest.main()
