"""Forecast a windows file on a Slurm cluster: K shards as one array job, joined in order.

The windows are cut into K shard files of whole windows in --workdir, a folder every
node sees; task i of one `sbatch --array` job runs the program on shard i with
--threads T on T CPUs. A shard that fails is submitted again (--retries times, as a new
array job of the failed shards). The forecasts are then joined in shard order into --out,
through a temporary file and a rename: --out is whole or untouched. The result is
byte-identical to one run of the program on the whole file.

    /usr/bin/python3 -m cluster.slurm_forecast --program build/bin/morv-patchtst --data ETTh1 \\
        --windows test.bin --out forecast.bin --shards 8 --threads-per-shard 2 --workdir /shared/run1
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import sys
import time
from dataclasses import dataclass

from cluster import array_job, shards
from cluster.array_job import SlurmError, Workdir
from cluster.progress import ShardProgress
from datatools import atomic_write, cli
from datatools.ett import DataError

POLL_SECONDS = 0.5
QUEUE_CHECK_SECONDS = 5.0  # how often squeue is asked whether tasks ended without a status file
QUEUE_FAILURES_ALLOWED = 12  # squeue failing this many times in a row ends the run
STATUS_GRACE_SECONDS = 10.0  # a shared file system may show a finished task's files late
SUMMARY = re.compile(r"^\S+ data=\S+ windows=\d+ threads=\d+ repeats=\d+ predict_ms=(\d+(?:\.\d+)?)$",
                     re.MULTILINE)


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="python3 -m cluster.slurm_forecast", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--program", required=True, metavar="PATH", help="the forecaster, e.g. build/bin/morv-patchtst")
    p.add_argument("--data", required=True, metavar="NAME", help="the network, passed on as the program's --data")
    p.add_argument("--windows", required=True, metavar="FILE", help="windows file, n x 336 x 7 float32")
    p.add_argument("--out", required=True, metavar="FILE", help="forecast file to write, n x 96 x 7 float32")
    p.add_argument("--shards", required=True, type=cli.positive_int, metavar="K", help="array tasks, one shard each")
    p.add_argument("--threads-per-shard", required=True, type=cli.positive_int, metavar="T",
                   help="the program's --threads and the CPUs each task asks for")
    p.add_argument("--workdir", required=True, metavar="DIR",
                   help="folder for shards, forecasts, status files and logs; every node must see it")
    p.add_argument("--partition", metavar="P", help="Slurm partition (default: the cluster's default)")
    p.add_argument("--retries", type=cli.whole_number_from(0), default=1, metavar="R",
                   help="submissions again of a failed shard (default 1)")
    return p.parse_args(argv)


@dataclass
class Run:
    """A checked command line, its paths made absolute: tasks start in another folder, on other nodes."""
    program: str
    data: str
    windows: str
    out: str
    sizes: list[int]
    threads: int
    workdir: Workdir
    partition: str | None
    retries: int


def check(args: argparse.Namespace) -> Run:
    """Everything that can be known wrong before a job is submitted."""
    program = os.path.abspath(args.program)
    if not os.path.isfile(program):
        raise DataError(f"{args.program}: no such program")
    if not os.access(program, os.X_OK):
        raise DataError(f"{args.program}: not executable")
    for command in ("sbatch", "squeue"):
        if shutil.which(command) is None:
            raise DataError(f"no {command} on PATH: Slurm's client commands are needed")
    windows = shards.count_windows(args.windows)
    if args.shards > windows:
        raise DataError(f"{args.shards} shards of {windows} windows: each shard needs at least one window")
    out = os.path.abspath(args.out)
    if os.path.isdir(out):
        raise DataError(f"{args.out} is a folder")
    if not os.path.isdir(os.path.dirname(out)):
        raise DataError(f"{args.out}: no such folder {os.path.dirname(out)}")
    atomic_write.refuse_inputs([out], [args.windows])
    return Run(program=program, data=args.data, windows=os.path.abspath(args.windows), out=out,
               sizes=shards.shard_sizes(windows, args.shards), threads=args.threads_per_shard,
               workdir=Workdir(os.path.abspath(args.workdir)), partition=args.partition, retries=args.retries)


def remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def prepare(run: Run) -> None:
    """Shard files, the job script, and no status, forecast or log left from an earlier run."""
    w = run.workdir
    try:
        os.makedirs(w.path, exist_ok=True)
        for i in range(len(run.sizes)):
            for stale in (w.status(i), w.forecast(i), w.log(i)):
                remove(stale)
        shards.write_shards(run.windows, run.sizes, [w.shard(i) for i in range(len(run.sizes))])
        with open(w.script, "w") as f:
            f.write(array_job.job_script(w, run.program, run.data, run.threads))
        os.chmod(w.script, 0o755)
    except OSError as e:
        raise DataError(f"cannot prepare {w.path}: {e.strerror} ({e.filename})") from e


def wait_for(job_id: str, indices: list[int], run: Run, progress: ShardProgress, done_before: int) -> None:
    """Until every task has left its status, or the job has left the queue (and the grace time passed)."""
    w = run.workdir
    next_queue_check = time.monotonic() + QUEUE_CHECK_SECONDS
    left_queue_at: float | None = None
    queue_failures = 0  # in a row: a busy controller may not answer every time
    while True:
        statuses = [array_job.read_status(w.status(i)) for i in indices]
        progress.update(done_before + statuses.count(0))
        if None not in statuses:
            return
        now = time.monotonic()
        if left_queue_at is not None:
            if now - left_queue_at >= STATUS_GRACE_SECONDS:
                return
        elif now >= next_queue_check:
            try:
                if not array_job.in_queue(job_id):
                    left_queue_at = now
                queue_failures = 0
            except SlurmError:
                queue_failures += 1
                if queue_failures == QUEUE_FAILURES_ALLOWED:
                    raise
            next_queue_check = now + QUEUE_CHECK_SECONDS
        time.sleep(POLL_SECONDS)


def shard_problem(run: Run, i: int) -> str | None:
    """Why shard i has no usable forecast, or None."""
    w = run.workdir
    status = array_job.read_status(w.status(i))
    if status is None:
        return "the task ended without an exit status (cancelled, out of time, or never started)"
    if status != 0:
        return f"exit status {status}"
    return shards.forecast_problem(w.forecast(i), run.sizes[i])


def summary_line(log: str) -> str | None:
    """The program's summary line in the last attempt of a shard's log (every attempt is in it)."""
    try:
        with open(log, errors="replace") as f:
            attempt = f.read().rsplit("### shard ", 1)[-1]
    except OSError:
        return None
    found = [m[0] for m in SUMMARY.finditer(attempt)]
    return found[-1] if found else None


def forecast_all(run: Run) -> None:
    """Run every shard, trying failed ones again; fails naming each shard that never succeeded."""
    w, k = run.workdir, len(run.sizes)
    progress = ShardProgress(k, sys.stderr)
    pending = list(range(k))
    problems: dict[int, str] = {}
    for attempt in range(1, run.retries + 2):
        if attempt > 1:
            progress.end_line()
            for i in pending:
                print(f"shard {i} failed: {problems[i]}; submitting it again (attempt {attempt} of "
                      f"{run.retries + 1}, log {w.log(i)})", file=sys.stderr)
                remove(w.status(i))
                remove(w.forecast(i))
        job_id = array_job.submit(w, pending, run.threads, run.partition)
        try:
            wait_for(job_id, pending, run, progress, done_before=k - len(pending))
        except (KeyboardInterrupt, SlurmError) as e:
            array_job.cancel(job_id)
            progress.end_line()
            why = "interrupted" if isinstance(e, KeyboardInterrupt) else str(e)
            raise SlurmError(f"{why}; job {job_id} cancelled, the shards are in {w.path}") from None
        problems = {i: p for i in pending if (p := shard_problem(run, i)) is not None}
        pending = sorted(problems)
        if not pending:
            break
    progress.end_line()
    if pending:
        tries = run.retries + 1
        raise SlurmError("; ".join(f"shard {i} failed after {tries} attempt{'s' if tries > 1 else ''}: "
                                   f"{problems[i]} (log {w.log(i)})" for i in pending))


def clean_up(run: Run) -> None:
    """After success only the logs and the job script stay in the working folder."""
    w = run.workdir
    for i in range(len(run.sizes)):
        for path in (w.shard(i), w.forecast(i), w.status(i)):
            remove(path)


def report(run: Run, wall_seconds: float) -> None:
    """Each shard's summary line, then the totals (the sum of predict_ms over the shards that printed one)."""
    predict_ms, counted = 0.0, 0
    for i in range(len(run.sizes)):
        line = summary_line(run.workdir.log(i))
        if line is None:
            print(f"shard {i}: no summary line in {run.workdir.log(i)}")
            continue
        print(f"shard {i}: {line}")
        predict_ms += float(SUMMARY.fullmatch(line)[1])
        counted += 1
    of = "" if counted == len(run.sizes) else f" (from {counted} of {len(run.sizes)} shards)"
    print(f"windows={sum(run.sizes)} shards={len(run.sizes)} threads_per_shard={run.threads} "
          f"wall_s={wall_seconds:.3f} predict_ms_sum={predict_ms:.3f}{of}")


def main(argv: list[str] | None = None) -> int:
    started = time.monotonic()
    run = check(parse_args(argv))
    prepare(run)
    forecast_all(run)
    w = run.workdir
    atomic_write.write_all([(run.out, shards.concatenation([w.forecast(i) for i in range(len(run.sizes))]))])
    report(run, time.monotonic() - started)
    clean_up(run)
    return 0


def run_main() -> None:
    """main, with its failures as one "error: ..." line and status 1."""
    try:
        cli.run(main)
    except SlurmError as e:
        print(f"error: {e}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        print("error: interrupted", file=sys.stderr)
        sys.exit(130)


if __name__ == "__main__":
    run_main()
