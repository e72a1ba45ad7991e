"""cluster.slurm_forecast: the shard split, the checks made before anything is submitted, runs on
stand-ins for Slurm's commands (what a run reads back, signals, jobs that cannot start), and whole
runs on a local one-node Slurm cluster compared byte for byte with one run of the program."""

from __future__ import annotations

import os
import json
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import numpy as np

from cluster import shards
from cluster.tests import fake_slurm
from morv_patchtst.core import network_file, synthetic
from morv_patchtst.core.shapes import N_VARS, SEQ_LEN, WINDOW_BYTES
from morv_patchtst.tests.fixtures import ToolTest

REPO = Path(__file__).resolve().parents[2]
PROGRAM = Path(os.environ.get("MORV_PATCHTST", REPO / "build" / "bin" / "morv-patchtst")).resolve()
FORECAST = Path(os.environ.get("MORV_FORECAST", REPO / "build" / "bin" / "morv-forecast")).resolve()
BLOCKS = REPO / "models" / "patchtst" / "params"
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
    """Synthetic windows: no outside data."""
    synthetic.write_windows(str(path), count, seed)
    return path


def write_series(path: Path, count: int, series: int, seed: int = 2785) -> Path:
    """count windows of `series` series each, [count][336][series]: the synthetic windows' series
    laid out again, so that a window of K series is no window of 7."""
    values = synthetic.windows(count * series // N_VARS + 1, seed).transpose(0, 2, 1).reshape(-1, SEQ_LEN)
    chosen = values[: count * series].reshape(count, series, SEQ_LEN).transpose(0, 2, 1)
    np.ascontiguousarray(chosen, dtype="<f4").tofile(path)
    return path


def member_blocks(count: int) -> list[np.ndarray]:
    """count sound blocks (at most 3): the built-in networks' and their mean."""
    a, b = (np.fromfile(BLOCKS / f"etth{i}.bin", np.float32) for i in (1, 2))
    return [a, b, ((a + b) / np.float32(2)).astype(np.float32)][:count]


def forecast_once(windows: Path, out: Path, *network: object) -> bytes:
    """One run of morv-forecast on the whole file: what the tool's joined forecasts must be."""
    subprocess.run([str(FORECAST), *map(str, network), "--windows", str(windows), "--threads", "1", "--out", str(out)],
                   check=True, capture_output=True)
    return out.read_bytes()


def write_script(path: Path, body: str) -> Path:
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def failing_once(folder: Path, shard: int) -> Path:
    """A program that fails the first time it is given the shard's file (leaving folder/failed-once),
    and is the real program after that."""
    marker = folder / "failed-once"
    return write_script(folder / "fails-once", f"""
case "$*" in
  *shard_{shard}.bin*) if [ ! -e '{marker}' ]; then : > '{marker}'; echo "error: planned failure" >&2; exit 3; fi ;;
esac
exec '{PROGRAM}' "$@"
""")


def run_forecast(*args: object, env: dict[str, str] | None = None,
                 user: int | None = None) -> subprocess.CompletedProcess:
    """The tool run to its end, as another user id (and its group) if given."""
    ids = {} if user is None else {"user": user, "group": user, "extra_groups": []}
    return subprocess.run([sys.executable, "-m", "cluster.slurm_forecast", *map(str, args)], cwd=REPO,
                          env=dict(env if env is not None else os.environ, PYTHONDONTWRITEBYTECODE="1"),
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, **ids)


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


def run_folder(workdir: Path) -> Path:
    """The folder of the one run made in workdir."""
    folders = list(workdir.glob("run-*"))
    assert len(folders) == 1, folders
    return folders[0]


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
        dangling = self.dir / "dangling"
        dangling.symlink_to(self.dir / "nowhere")
        into_missing_folder = self.dir / "into-missing-folder.bin"
        into_missing_folder.symlink_to(self.dir / "none" / "out.bin")
        into_plain_file = self.dir / "into-plain-file.bin"
        into_plain_file.symlink_to(plain_file / "out.bin")
        a_folder = self.dir / "a-folder"
        a_folder.mkdir()
        net24 = self.dir / "net24.bin"
        net24.write_bytes(network_file.network_bytes(network_file.Network(member_blocks(2), 24)))
        no_members = self.dir / "no-members.bin"
        no_members.write_bytes(network_file.HEADER.pack(network_file.MAGIC, 0, 24, 0) + bytes(network_file.BLOCK_BYTES))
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
            ("output through a link into a missing folder", {"--out": into_missing_folder}, fake_slurm, 1,
             f"cannot write {into_missing_folder}: No such file or directory ({into_missing_folder} is a link "
             f"to {self.dir / 'none' / 'out.bin'})"),
            ("output through a link into a plain file", {"--out": into_plain_file}, fake_slurm, 1,
             f"cannot write {into_plain_file}: Not a directory"),
            ("backslash in the working folder", {"--workdir": self.dir / "back\\slash"}, fake_slurm, 1,
             "Slurm drops every backslash"),
            ("working folder is a plain file", {"--workdir": plain_file}, fake_slurm, 1,
             f"--workdir {plain_file} is not a folder"),
            ("working folder is a dangling link", {"--workdir": dangling}, fake_slurm, 1,
             f"--workdir {dangling} is a dangling link (to {self.dir / 'nowhere'})"),
            ("working folder below a plain file", {"--workdir": plain_file / "runs"}, fake_slurm, 1,
             f"--workdir {plain_file / 'runs'}: {plain_file} is not a folder"),
            ("working folder below a dangling link", {"--workdir": dangling / "runs"}, fake_slurm, 1,
             f"--workdir {dangling / 'runs'}: {dangling} is a dangling link"),
            ("no time to wait", {"--timeout": 0}, fake_slurm, 2, "--timeout: '0': a finite number of seconds"),
            # morv-forecast's options; None leaves an option out.
            ("both --data and --params", {"--params": BLOCKS / "etth1.bin"}, fake_slurm, 2,
             "argument --params: not allowed with argument --data"),
            ("neither --data nor --params", {"--data": None}, fake_slurm, 2,
             "one of the arguments --data --params is required"),
            ("missing block", {"--data": None, "--params": self.dir / "none.bin", "--vars": 7}, fake_slurm, 1,
             f"error: {self.dir / 'none.bin'}: No such file or directory"),
            ("a folder for a block", {"--data": None, "--params": a_folder, "--vars": 7}, fake_slurm, 1,
             f"error: {a_folder}: Is a directory"),
            ("neither a block nor a network file", {"--data": None, "--params": three, "--vars": 7}, fake_slurm, 1,
             f"error: {three}: neither a parameter block (327692 bytes) nor a network file (which begins MORVNET1): "
             f"28224 bytes"),
            ("a network file of no members", {"--data": None, "--params": no_members, "--vars": 7}, fake_slurm, 1,
             f"error: {no_members}: a network file holds 1 to 64 members; this one says 0"),
            ("a horizon past the network's", {"--data": None, "--params": net24, "--vars": 7, "--horizon": 25},
             fake_slurm, 1, f"error: {net24}: --horizon 25 is beyond the 24 steps this network was trained for"),
            # What the program would refuse in every task: its name tells the program, --params and
            # --horizon tell morv-forecast, and morv-forecast needs --vars.
            ("a block without --vars", {"--data": None, "--params": BLOCKS / "etth1.bin"}, fake_slurm, 2,
             "--params is morv-forecast's, which needs --vars K beside it"),
            ("a horizon without --vars", {"--horizon": 24}, fake_slurm, 2,
             "--horizon is morv-forecast's, which needs --vars K beside it"),
            ("morv-forecast without --vars", {"--program": FORECAST}, fake_slurm, 2,
             f"--program {FORECAST} is morv-forecast, which needs --vars K"),
            ("morv-patchtst given --vars", {"--program": PROGRAM, "--vars": 7}, fake_slurm, 2,
             f"--program {PROGRAM} is morv-patchtst, which takes no --vars"),
            ("morv-patchtst given a block", {"--program": PROGRAM, "--data": None, "--params": BLOCKS / "etth1.bin",
                                             "--vars": 7, "--horizon": 24}, fake_slurm, 2,
             f"--program {PROGRAM} is morv-patchtst, which takes no --params, --vars or --horizon"),
            # 3 windows of 7 series are 28224 bytes: 4.2 windows of 5.
            ("windows not whole for --vars", {"--vars": 5}, fake_slurm, 1,
             "size 28224 is not a positive multiple of 6720"),
            ("no series", {"--vars": 0}, fake_slurm, 2, "--vars: '0'"),
            ("horizon 0", {"--horizon": 0}, fake_slurm, 2, "--horizon: '0': a whole number from 1 to 96"),
            ("horizon 97", {"--horizon": 97}, fake_slurm, 2, "--horizon: '97': a whole number from 1 to 96"),
        ]
        for case, changes, path, status, fragment in cases:
            with self.subTest(case):
                args = [str(a) for key, value in {**good, **changes}.items() if value is not None
                        for a in (key, value)]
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


def one_run(windows: Path, data: str, out: Path) -> bytes:
    subprocess.run([str(PROGRAM), "--data", data, "--windows", str(windows), "--threads", "1", "--out", str(out)],
                   check=True, capture_output=True)
    return out.read_bytes()


def start_forecast(*args: object, env: dict[str, str], new_session: bool = False) -> subprocess.Popen:
    """The tool started; in a session (and process group) of its own if asked, as at a terminal."""
    return subprocess.Popen([sys.executable, "-m", "cluster.slurm_forecast", *map(str, args)], cwd=REPO,
                            env=dict(env, PYTHONDONTWRITEBYTECODE="1"), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=new_session)


def ended_words(signum: int) -> str:
    return "interrupted" if signum == signal.SIGINT else f"ended by {signal.Signals(signum).name}"


def signal_sender(process: subprocess.Popen, to_group: bool):
    """Sends a signal to the tool, or to its whole process group as a terminal sends Ctrl-C."""
    return (lambda signum: os.killpg(process.pid, signum)) if to_group else process.send_signal


def keep_sending(process: subprocess.Popen, send, signum: int) -> None:
    """The signal every 5 ms, from 10 ms on, until the tool has ended: during the cancellation and its exit."""
    time.sleep(0.01)
    while process.poll() is None:
        try:
            send(signum)
        except ProcessLookupError:
            break
        time.sleep(0.005)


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
        # (case, the network's and shapes' options, K, H)
        cases = [("a block, 4 series, 24 steps", ["--params", block, "--vars", 4, "--horizon", 24], 4, 24),
                 ("built-in, 12 series, all 96 steps", ["--data", "ETTh1", "--vars", 12], 12, 96),
                 ("a block, one series, one step", ["--params", block, "--vars", 1, "--horizon", 1], 1, 1),
                 ("three members, 3 series, their 12 steps", ["--params", members, "--vars", 3], 3, 12)]
        for case, network, k, h in cases:
            with self.subTest(case):
                windows = write_series(self.dir / f"series{k}.bin", 5, k)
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


def munge_answers() -> bool:
    return subprocess.run("munge -n | unmunge", shell=True, capture_output=True).returncode == 0


@unittest.skipIf(SLURM_MISSING is not None, SLURM_MISSING)
class LocalClustersSideBySideTest(unittest.TestCase):
    def test_the_shared_munged_stops_with_its_last_cluster(self) -> None:
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        ran_before = munge_answers()  # someone else's munged is used and never stopped
        first, second = Path(tmp.name) / "first", Path(tmp.name) / "second"
        confs = {}
        for folder in (first, second):
            self.addCleanup(subprocess.run, [str(LOCAL_CLUSTER), "stop", str(folder)])
            started = subprocess.run([str(LOCAL_CLUSTER), "start", str(folder)], capture_output=True, text=True,
                                     stdin=subprocess.DEVNULL)
            self.assertEqual(started.returncode, 0, started.stderr)
            confs[folder] = started.stdout.strip().removeprefix("export SLURM_CONF=")

        subprocess.run([str(LOCAL_CLUSTER), "stop", str(first)], check=True)

        self.assertTrue(munge_answers(), "stopping one cluster stopped the munged another one uses")
        job = subprocess.run(["sbatch", "--wait", "--wrap=true", f"--output={tmp.name}/job.log"],
                             env=dict(os.environ, SLURM_CONF=confs[second]), capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(job.returncode, 0, job.stderr)

        subprocess.run([str(LOCAL_CLUSTER), "stop", str(second)], check=True)

        self.assertEqual(munge_answers(), ran_before)


if __name__ == "__main__":
    unittest.main()
