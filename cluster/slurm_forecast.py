"""Forecast a windows file on a Slurm cluster: S shards as one array job, joined in order.

The program is morv-patchtst (windows of 7 series, --data) or morv-forecast, which also
takes a network file (--params: a canonical block, or several members with the horizon
they were trained for) and windows of any number of series (--vars) and keeps the first
--horizon steps (by default the network's); the tool passes those options on to it.

The windows are cut into S shard files of whole windows in a new folder of this run's
own inside --workdir, a folder every node sees; task i of one `sbatch --array` job runs
the program on shard i with --threads T on T CPUs. A shard that fails is submitted again (--retries times, as a new
array job of the failed shards). The forecasts are then joined in shard order into --out,
through a temporary file and a rename: --out is whole or untouched. The result is
byte-identical to one run of the program on the whole file.

    /usr/bin/python3 -m cluster.slurm_forecast --program build/bin/morv-patchtst --data ETTh1 \\
        --windows test.bin --out forecast.bin --shards 8 --threads-per-shard 2 --workdir /shared/run1
    /usr/bin/python3 -m cluster.slurm_forecast --program build/bin/morv-forecast --params my.bin --vars 12 \\
        --horizon 24 --windows series.bin --out forecast.bin --shards 8 --threads-per-shard 2 --workdir /shared/run2
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import re
import secrets
import shutil
import signal
import stat
import sys
import time
from dataclasses import dataclass, field
from typing import Iterator

from cluster import array_job, shards
from cluster.array_job import NEVER_CLEARS, RunFolder, SlurmError
from morv_patchtst.core import atomic_write, cli, floatfile, network_file
from morv_patchtst.core.arguments import finite_number, positive_int, whole_number
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.progress import ShardProgress
from morv_patchtst.core.shapes import N_VARS, PRED_LEN, SEQ_LEN

POLL_SECONDS = 0.5
FIRST_QUEUE_CHECK_SECONDS = 1.0  # a job that can never start is told at once, not after a poll period
QUEUE_CHECK_SECONDS = 5.0  # how often squeue is asked how the job stands
QUEUE_FAILURES_ALLOWED = 12  # squeue failing this many times in a row ends the run
STATUS_GRACE_SECONDS = 10.0  # a shared file system may show a finished task's files late
# data= is a built-in network's name or, for morv-forecast --params, the network file's path as given,
# which may hold spaces.
SUMMARY = re.compile(r"^\S+ data=.+ windows=\d+ threads=\d+ repeats=\d+ predict_ms=(\d+(?:\.\d+)?)$",
                     re.MULTILINE)
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# morv-forecast's own options, which morv-patchtst takes none of; morv-forecast needs --vars.
FORECAST_OPTIONS = ("--params", "--vars", "--horizon")
PATCHTST_PROGRAMS = ("morv-patchtst", "morv-patchtst-looped")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="python3 -m cluster.slurm_forecast", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--program", required=True, metavar="PATH", help="the forecaster, e.g. build/bin/morv-patchtst")
    network = p.add_mutually_exclusive_group(required=True)
    network.add_argument("--data", metavar="NAME", help="a built-in network, passed on as the program's --data")
    network.add_argument("--params", metavar="NET",
                         help="a network file (a canonical parameter block, or several with their horizon, as "
                              "morv-train writes them), passed on as morv-forecast's --params")
    p.add_argument("--vars", type=positive_int, metavar="K",
                   help="series per window, passed on as morv-forecast's --vars, which it needs (morv-patchtst's "
                        "windows are of 7 series, and it takes no --vars)")
    p.add_argument("--horizon", type=whole_number(1, PRED_LEN), metavar="H",
                   help="steps kept of each forecast, passed on as morv-forecast's --horizon, at most the "
                        "network's (default: the network's, 96 for a built-in one or a bare block; not passed on)")
    p.add_argument("--windows", required=True, metavar="FILE", help="windows file, n x 336 x K float32")
    p.add_argument("--out", required=True, metavar="FILE", help="forecast file to write, n x H x K float32")
    p.add_argument("--shards", required=True, type=positive_int, metavar="S", help="array tasks, one shard each")
    p.add_argument("--threads-per-shard", required=True, type=positive_int, metavar="T",
                   help="the program's --threads and the CPUs each task asks for")
    p.add_argument("--workdir", required=True, metavar="DIR",
                   help="folder in which each run makes a folder of its own (run-DATE-TIME-ID) for shards, "
                        "forecasts, status files and logs; every node must see it")
    p.add_argument("--partition", metavar="P", help="Slurm partition (default: the cluster's default)")
    p.add_argument("--retries", type=whole_number(0), default=1, metavar="R",
                   help="submissions again of a failed shard (default 1)")
    p.add_argument("--timeout", type=finite_number(0, low_allowed=False, unit="seconds"), metavar="SECONDS",
                   help="give up, cancelling the job, when the shards are not all done this long after the "
                        "first submission (default: wait as long as the job may still start)")
    args = p.parse_args(argv)
    if (problem := program_options_problem(args)) is not None:
        p.error(problem)
    return args


def program_options_problem(args: argparse.Namespace) -> str | None:
    """Why the program would refuse the options every task passes it, or None: found here, not by every
    task of the job. The programs are known by their file names (through links); a program of another
    name is held only to morv-forecast's rule, where its options are given."""
    given = [o for o, v in zip(FORECAST_OPTIONS, (args.params, args.vars, args.horizon)) if v is not None]
    name = os.path.basename(os.path.realpath(args.program))
    if name in PATCHTST_PROGRAMS and given:
        listed = given[0] if len(given) == 1 else f"{', '.join(given[:-1])} or {given[-1]}"
        return f"--program {args.program} is {name}, which takes no {listed}: give --program morv-forecast"
    if args.vars is None and name == "morv-forecast":
        return f"--program {args.program} is morv-forecast, which needs --vars K (the series of a window)"
    if args.vars is None and given:
        return f"{given[0]} is morv-forecast's, which needs --vars K beside it (the series of a window)"
    return None


@dataclass
class Run:
    """A checked command line, its paths made absolute: tasks start in another folder, on other nodes."""
    program: str
    network: list[str]  # the program's options naming the network and the shapes, paths absolute
    window_bytes: int
    forecast_bytes: int
    windows: str
    out: str
    sizes: list[int]
    threads: int
    workdir: str
    partition: str | None
    retries: int
    timeout: float | None
    folder: RunFolder | None = None  # made by prepare
    jobs: list[tuple[str, list[int]]] = field(default_factory=list)  # every submission: (job id, shards)


def out_problem(out_path: str) -> str | None:
    """Why the joined forecasts could not be written to out_path, found as writing them will find it,
    before a job is run for nothing: a file there (a link's target) must be writable, and a new file
    must be creatable beside it for the rename. That is tried with an empty probe, made and removed at
    once; an existing file is never opened, so its content stays as it is until the run succeeded."""
    target = os.path.realpath(out_path)
    try:
        st = os.stat(target)
    except FileNotFoundError:
        st = None
    except OSError as e:
        return e.strerror
    if st is not None and not os.access(target, os.W_OK):
        code = errno.EROFS if os.statvfs(target).f_flag & os.ST_RDONLY else errno.EACCES
        return os.strerror(code)
    if st is not None and not stat.S_ISREG(st.st_mode):
        return None  # a FIFO or a device is written directly; opening it now could block or act
    folder, name = os.path.split(target)
    while True:
        probe = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.probe")
        try:
            fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            continue
        except OSError as e:
            return e.strerror
        os.close(fd)
        os.unlink(probe)
        return None


def folder_problem(path: str) -> str | None:
    """Why path, an absolute path, is no folder and cannot be made one, or None. The first part of it
    that is there (path itself or a folder above it) must be a folder."""
    there = path
    while not os.path.lexists(there):
        if os.path.dirname(there) == there:
            return None
        there = os.path.dirname(there)
    if os.path.isdir(there):
        return None
    if os.path.islink(there) and not os.path.exists(there):
        what = f"a dangling link (to {os.readlink(there)})"
    else:
        what = "not a folder"
    return f" is {what}" if there == path else f": {there} is {what}"


def trained_horizon(path: str) -> int | None:
    """The horizon the network file at path was trained for, read as a task will read it (a bare
    block or a network file, network_file.parse); None for what is no regular file (a FIFO, a
    device), which is not opened here. ToolError says why path holds no network. The blocks' values
    are the program's to check: a task refusing them fails its shard, naming the fault."""
    try:
        st = os.stat(path)
    except OSError as e:
        raise ToolError(f"{path}: {e.strerror}") from e
    if stat.S_ISDIR(st.st_mode):
        raise ToolError(f"{path}: {os.strerror(errno.EISDIR)}")
    if not stat.S_ISREG(st.st_mode):
        return None
    try:
        return network_file.read(path).horizon
    except OSError as e:
        raise ToolError(f"{path}: {e.strerror}") from e
    except ValueError as e:
        raise ToolError(f"{path}: {e}") from e


def network_options(data: str | None, params: str | None, variables: int | None, horizon: int | None) -> list[str]:
    """The options every task passes on to the program besides its files and threads: the network,
    then --vars and --horizon where given (morv-patchtst takes neither)."""
    options = ["--data", data] if data is not None else ["--params", os.path.abspath(params)]
    if variables is not None:
        options += ["--vars", str(variables)]
    if horizon is not None:
        options += ["--horizon", str(horizon)]
    return options


def check(*, program: str, windows: str, out: str, shards_wanted: int, threads: int, workdir: str,
          data: str | None = None, params: str | None = None, variables: int | None = None,
          horizon: int | None = None, partition: str | None = None, retries: int = 1,
          timeout: float | None = None) -> Run:
    """Everything that can be known wrong before a job is submitted; paths as given on the command line.
    Exactly one of data and params names the network."""
    if (data is None) == (params is None):
        raise ValueError("exactly one of data and params names the network")
    program_path = os.path.abspath(program)
    if not os.path.isfile(program_path):
        raise ToolError(f"{program}: no such program")
    if not os.access(program_path, os.X_OK):
        raise ToolError(f"{program}: not executable")
    for command in ("sbatch", "squeue"):
        if shutil.which(command) is None:
            raise ToolError(f"no {command} on PATH: Slurm's client commands are needed")
    steps = PRED_LEN if horizon is None else horizon
    if params is not None and (trained := trained_horizon(params)) is not None:
        if horizon is not None and horizon > trained:
            raise ToolError(f"{params}: --horizon {horizon} is beyond the {trained} steps this network was "
                            f"trained for")
        steps = trained if horizon is None else horizon  # morv-forecast keeps the network's by default
    series = N_VARS if variables is None else variables
    count = floatfile.count_items(windows, SEQ_LEN, series)
    if shards_wanted > count:
        raise ToolError(f"{shards_wanted} shards of {count} windows: each shard needs at least one window")
    out_path = os.path.abspath(out)
    if os.path.isdir(out_path):
        raise ToolError(f"{out} is a folder")
    if not os.path.isdir(os.path.dirname(out_path)):
        raise ToolError(f"{out}: no such folder {os.path.dirname(out_path)}")
    atomic_write.refuse_inputs([out_path], [windows])
    if (problem := out_problem(out_path)) is not None:
        link = f" ({out} is a link to {os.path.realpath(out_path)})" if os.path.islink(out_path) else ""
        raise ToolError(f"cannot write {out}: {problem}{link}")
    workdir_path = os.path.abspath(workdir)
    if (problem := array_job.path_problem(workdir_path)) is not None:
        raise ToolError(f"--workdir {workdir_path}: {problem}; choose a folder whose path holds no backslash")
    if (problem := folder_problem(workdir_path)) is not None:
        raise ToolError(f"--workdir {workdir_path}{problem}")
    return Run(program=program_path, network=network_options(data, params, variables, horizon),
               window_bytes=SEQ_LEN * series * 4,
               forecast_bytes=steps * series * 4,
               windows=os.path.abspath(windows), out=out_path,
               sizes=shards.shard_sizes(count, shards_wanted), threads=threads,
               workdir=workdir_path, partition=partition, retries=retries, timeout=timeout)


def os_error_words(e: OSError) -> str:
    """An OSError's cause, and its file when it has one (a write to an open file has none)."""
    return e.strerror if e.filename is None else f"{e.strerror} ({e.filename})"


def prepare(run: Run) -> RunFolder:
    """The run's own folder, its shard files and the job script."""
    try:
        folder = array_job.make_run_folder(run.workdir)
    except OSError as e:
        raise ToolError(f"cannot prepare {run.workdir}: {os_error_words(e)}") from e
    try:
        shards.write_shards(run.windows, run.sizes, [folder.shard(i) for i in range(len(run.sizes))],
                            run.window_bytes)
        with open(folder.script, "x") as f:
            f.write(array_job.job_script(folder, run.program, run.network, run.threads))
        os.chmod(folder.script, 0o755)
    except OSError as e:
        raise ToolError(f"cannot prepare {folder.path}: {os_error_words(e)}") from e
    run.folder = folder
    return folder


class Ended(Exception):
    """A signal that ends the tool arrived; the job must not outlive it."""

    def __init__(self, signum: int) -> None:
        super().__init__("interrupted" if signum == signal.SIGINT else f"ended by {signal.Signals(signum).name}")
        self.signum = signum


class Stopped(SlurmError):
    """The wait for a job ended before its shards were done, by a signal (signum) or by Slurm.
    The tool ends with 128 + the signal's number, as the signal itself would have ended it."""

    def __init__(self, message: str, signum: int | None) -> None:
        super().__init__(message)
        self.signum = signum
        self.exit_status = 1 if signum is None else 128 + signum


class SignalGate:
    """The handler of the ending signals: it raises Ended, except while a job is being submitted,
    when the signal waits until the job's id is known, so that the job can be cancelled.
    Once the tool is ending (Ended raised, or a job being cancelled after an error), later signals
    are ignored: a second Ctrl-C must not cut the cancellation short and lose the job's id, nor end
    the tool by itself on its way out, with another status.

    Not a blocked signal mask: that holds only for the thread that sets it, and a library's
    threads would take the signal instead."""

    def __init__(self) -> None:
        self.holding = False
        self.held: int | None = None
        self.ending = False

    def __call__(self, signum: int, _frame: object) -> None:
        if self.ending:
            return
        if self.holding:
            self.held = self.held or signum
            return
        self.ending = True  # before any call: another handler may run at the next one
        self.ignore_further()
        raise Ended(signum)

    def ignore_further(self) -> None:
        """The ending signals ignored from here to the exit: at its end Python gives a signal with a
        handler of its own the default action back, which would end the tool by that signal."""
        for signum in ENDING_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)

    @contextlib.contextmanager
    def hold(self) -> Iterator[None]:
        self.holding = True
        try:
            yield
        finally:
            if self.held is not None:
                self.ending = True
                signum, self.held = self.held, None
                self.holding = False
                self.ignore_further()
                raise Ended(signum)
            self.holding = False


SIGNALS = SignalGate()


def pending_words(reasons: tuple[str, ...]) -> str:
    return f"{len(reasons)} pending ({', '.join(sorted(set(reasons)))})"


class JobWatch:
    """How a job stands in the queue, asked of squeue now and then, and the reasons that end a wait."""

    def __init__(self, job_id: str, deadline: float | None, timeout: float | None, progress: ShardProgress) -> None:
        self.job_id, self.deadline, self.timeout, self.progress = job_id, deadline, timeout, progress
        self.next_check = time.monotonic() + FIRST_QUEUE_CHECK_SECONDS
        self.failures = 0  # in a row: a busy controller may not answer every time
        self.left_queue_at: float | None = None
        self.last: array_job.QueueState | None = None  # as squeue last told it
        self.told = ""

    def look(self, now: float) -> None:
        if self.deadline is not None and now >= self.deadline:
            seen = ("not seen in the queue yet" if self.last is None
                    else f"{self.last.running} running, {pending_words(self.last.pending_reasons)}")
            raise SlurmError(f"the shards were not done within --timeout {self.timeout:g} s "
                             f"(job {self.job_id}: {seen})")
        if self.left_queue_at is not None or now < self.next_check:
            return
        self.next_check = now + QUEUE_CHECK_SECONDS
        try:
            self.last = array_job.queue_state(self.job_id)
            self.failures = 0
        except SlurmError:
            self.failures += 1
            if self.failures == QUEUE_FAILURES_ALLOWED:
                raise
            return
        if not self.last.in_queue:
            self.left_queue_at = now
        for reason in self.last.pending_reasons:
            if reason in NEVER_CLEARS:
                raise SlurmError(f"job {self.job_id} can never start: Slurm holds it pending for {reason} "
                                 f"({NEVER_CLEARS[reason]})")
        waiting = ", ".join(sorted(set(self.last.pending_reasons) - {"None", ""}))
        if waiting and waiting != self.told:
            self.progress.end_line()
            print(f"job {self.job_id} waiting: {waiting}", file=sys.stderr)
        self.told = waiting

    def gone_long_enough(self, now: float) -> bool:
        return self.left_queue_at is not None and now - self.left_queue_at >= STATUS_GRACE_SECONDS


def wait_for(watch: JobWatch, indices: list[int], run: Run, done_before: int) -> None:
    """Until every task has left its status, or the job has left the queue (and the grace time passed)."""
    folder = run.folder
    while True:
        statuses = [array_job.read_status(folder.status(i, watch.job_id)) for i in indices]
        watch.progress.update(done_before + statuses.count(0))
        if None not in statuses:
            return
        now = time.monotonic()
        if watch.gone_long_enough(now):
            return
        watch.look(now)
        time.sleep(POLL_SECONDS)


def shard_problem(run: Run, i: int, job_id: str) -> str | None:
    """Why shard i has no usable forecast from job job_id, or None."""
    status = array_job.read_status(run.folder.status(i, job_id))
    if status is None:
        return "the task ended without an exit status (cancelled, out of time, or never started)"
    if status != 0:
        return f"exit status {status}"
    return shards.forecast_problem(run.folder.forecast(i, job_id), run.sizes[i], run.forecast_bytes)


def summary_line(log: str) -> str | None:
    """The program's summary line in the last attempt of a shard's log (every attempt is in it)."""
    try:
        with open(log, errors="replace") as f:
            attempt = f.read().rsplit("### shard ", 1)[-1]
    except OSError:
        return None
    found = [m[0] for m in SUMMARY.finditer(attempt)]
    return found[-1] if found else None


def forecast_all(run: Run) -> list[str]:
    """Run every shard, trying failed ones again; each shard's forecast file, or fails naming each
    shard that never succeeded. Whatever ends the wait, the job is cancelled before the tool ends."""
    folder, k = run.folder, len(run.sizes)
    progress = ShardProgress(k, sys.stderr)
    pending = list(range(k))
    problems: dict[int, str] = {}
    done: dict[int, str] = {}  # shard -> the job whose forecast is good
    deadline = None if run.timeout is None else time.monotonic() + run.timeout
    for attempt in range(1, run.retries + 2):
        if attempt > 1:
            progress.end_line()
            for i in pending:
                print(f"shard {i} failed: {problems[i]}; submitting it again (attempt {attempt} of "
                      f"{run.retries + 1}, log {folder.log(i)})", file=sys.stderr)
        job_id = None
        try:
            with SIGNALS.hold():
                job_id = array_job.submit(folder, pending, run.threads, run.partition)
                run.jobs.append((job_id, pending))
            wait_for(JobWatch(job_id, deadline, run.timeout, progress), pending, run, done_before=k - len(pending))
        except (Ended, SlurmError) as e:
            # First, before any call lets a signal handler run: from here the tool is ending.
            SIGNALS.ending = True
            SIGNALS.ignore_further()
            progress.end_line()
            if job_id is None:
                raise
            raise Stopped(f"{e}; {array_job.cancel(job_id)}; the shards are in {folder.path}",
                          e.signum if isinstance(e, Ended) else None) from None
        problems = {i: p for i in pending if (p := shard_problem(run, i, job_id)) is not None}
        done.update((i, job_id) for i in pending if i not in problems)
        pending = sorted(problems)
        if not pending:
            break
    progress.end_line()
    if pending:
        tries = run.retries + 1
        raise SlurmError("; ".join(f"shard {i} failed after {tries} attempt{'s' if tries > 1 else ''}: "
                                   f"{problems[i]} (log {folder.log(i)})" for i in pending))
    return [folder.forecast(i, done[i]) for i in range(k)]


def remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def clean_up(run: Run) -> None:
    """After success only the logs and the job script stay in the run's folder: the shards this run
    wrote and every file its jobs' tasks wrote go, and nothing else is touched."""
    folder = run.folder
    for i in range(len(run.sizes)):
        remove(folder.shard(i))
    for job_id, indices in run.jobs:
        for i in indices:
            remove(folder.forecast(i, job_id))
            remove(folder.status(i, job_id))


def report(run: Run, wall_seconds: float) -> None:
    """Each shard's summary line, then the totals (the sum of predict_ms over the shards that printed one)."""
    predict_ms, counted = 0.0, 0
    for i in range(len(run.sizes)):
        line = summary_line(run.folder.log(i))
        if line is None:
            print(f"shard {i}: no summary line in {run.folder.log(i)}")
            continue
        print(f"shard {i}: {line}")
        predict_ms += float(SUMMARY.fullmatch(line)[1])
        counted += 1
    of = "" if counted == len(run.sizes) else f" (from {counted} of {len(run.sizes)} shards)"
    print(f"windows={sum(run.sizes)} shards={len(run.sizes)} threads_per_shard={run.threads} "
          f"wall_s={wall_seconds:.3f} predict_ms_sum={predict_ms:.3f}{of}")


def main(argv: list[str] | None = None) -> int:
    started = time.monotonic()
    args = parse_args(argv)
    run = check(program=args.program, data=args.data, params=args.params, variables=args.vars, horizon=args.horizon,
                windows=args.windows, out=args.out, shards_wanted=args.shards,
                threads=args.threads_per_shard, workdir=args.workdir, partition=args.partition,
                retries=args.retries, timeout=args.timeout)
    for signum in ENDING_SIGNALS:
        signal.signal(signum, SIGNALS)
    prepare(run)
    forecasts = forecast_all(run)
    try:
        atomic_write.write_all([(run.out, shards.concatenation(forecasts))])
    except ToolError as e:  # the folder and its forecasts stay: the job's work is not lost
        raise ToolError(f"{e}; the forecasts are kept in {run.folder.path}") from e
    report(run, time.monotonic() - started)
    clean_up(run)
    return 0


def run_main() -> None:
    """main, with its failures as one "error: ..." line and status 1 (128 + the signal's number when a
    signal ended it)."""
    try:
        cli.run(main)
    except Ended as e:
        print(f"error: {e}", file=sys.stderr)
        sys.exit(128 + e.signum)
    except KeyboardInterrupt:  # before the tool's own handlers were set
        print("error: interrupted", file=sys.stderr)
        sys.exit(128 + signal.SIGINT)


if __name__ == "__main__":
    run_main()
