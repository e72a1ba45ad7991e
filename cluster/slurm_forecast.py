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
byte-identical to one run of the program on the whole file, and so, with morv-forecast, is
the record of K and H beside it, OUT.forecast.json.

    /usr/bin/python3 -m cluster.slurm_forecast --program build/bin/morv-patchtst --data ETTh1 \\
        --windows test.bin --out forecast.bin --shards 8 --threads-per-shard 2 --workdir /shared/run1
    /usr/bin/python3 -m cluster.slurm_forecast --program build/bin/morv-forecast --params my.bin --vars 12 \\
        --horizon 24 --windows series.bin --out forecast.bin --shards 8 --threads-per-shard 2 --workdir /shared/run2
"""


from __future__ import annotations

import argparse
import os
import re
import signal
import stat
import sys
import time
from typing import BinaryIO, Callable

from cluster import array_job, shards
from cluster.array_job import RunFolder, SlurmError
from cluster.ending_signals import ENDING_SIGNALS, SIGNALS, Ended, Stopped
from cluster.job_watch import JobWatch, wait_for
from cluster.run_checks import Run, check, program_options_problem
from morv_patchtst.core import atomic_write, cli, forecast_record
from morv_patchtst.core.arguments import finite_number, positive_int, whole_number
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.progress import ShardProgress
from morv_patchtst.core.shapes import PRED_LEN


# data= is a built-in network's name or, for morv-forecast --params, the network file's path as given,
# which may hold spaces.
SUMMARY = re.compile(r"^\S+ data=.+ windows=\d+ threads=\d+ repeats=\d+ predict_ms=(\d+(?:\.\d+)?)$",
                     re.MULTILINE)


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
    wrote and every file its jobs' tasks wrote go (morv-forecast's records too), and nothing else is
    touched."""
    folder = run.folder
    for i in range(len(run.sizes)):
        remove(folder.shard(i))
    for job_id, indices in run.jobs:
        for i in indices:
            remove(folder.forecast(i, job_id))
            remove(forecast_record.record_path(folder.forecast(i, job_id)))
            remove(folder.status(i, job_id))


def regular_or_new(path: str) -> bool:
    """Whether path (a link's target) is a regular file or nothing yet: morv-forecast records a forecast
    written to a file only, not one written to a pipe or a device."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except FileNotFoundError:
        return True


def outputs(run: Run, forecasts: list[str]) -> list[tuple[str, Callable[[BinaryIO], None]]]:
    """The joined forecasts and, where the program is morv-forecast, the record beside them (written
    all-or-nothing with them, its CRC-32 read from the shards' forecasts)."""
    written = [(run.out, shards.concatenation(forecasts))]
    if run.record is not None and regular_or_new(run.out):
        record = run.record

        def write_record(target: BinaryIO) -> None:
            target.write(record.text(sum(run.sizes), forecasts))
        written.append((forecast_record.record_path(run.out), write_record))
    return written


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
        atomic_write.write_all(outputs(run, forecasts))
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
