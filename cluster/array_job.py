"""One Slurm array job over shard files: its script, its submission, and its tasks' outcomes.

Accounting may be off on a cluster, so each task leaves its exit status in a file
beside its shard in the shared run folder; the submitting side reads those files.
Every file a task writes is named by its job id, and every run has a folder of its
own: a run reads back only what its own submissions wrote.
"""

from __future__ import annotations

import os
import secrets
import shlex
import subprocess
import time
from dataclasses import dataclass

from morv_patchtst.core.errors import ToolError


class SlurmError(ToolError):
    """Slurm refused or lost the job; the message says what its command printed."""


# Why a pending job waits, as squeue's %r gives it, where the reason cannot clear while the job
# and the cluster's configuration stay as they are: waiting longer never starts it.
NEVER_CLEARS = {
    "BadConstraints": "no node can ever satisfy the job's request",
    "PartitionConfig": "the partition cannot run a job of this size",
    "PartitionNodeLimit": "the job asks for more than the partition's node limits",
    "PartitionTimeLimit": "the job's time limit exceeds the partition's",
    "AccountNotAllowed": "the account may not use the partition",
    "InvalidAccount": "the job's account is invalid",
    "InvalidQOS": "the job's QOS is invalid",
    "QOSNotAllowed": "the QOS may not use the partition",
    "DependencyNeverSatisfied": "the job's dependency can never be satisfied",
}


@dataclass(frozen=True)
class RunFolder:
    """One run's files in the shared folder; shard i is task i of the array.

    Forecasts and status files carry the id of the job that wrote them, so a late file of
    an earlier submission is never taken for the outcome of a later one.
    """
    path: str

    def shard(self, i: int) -> str:
        return os.path.join(self.path, f"shard_{i}.bin")

    def forecast(self, i: int, job_id: str) -> str:
        return os.path.join(self.path, f"forecast_{i}.job{job_id}.bin")

    def status(self, i: int, job_id: str) -> str:
        return os.path.join(self.path, f"status_{i}.job{job_id}")

    def log(self, i: int) -> str:
        return os.path.join(self.path, f"shard_{i}.log")

    @property
    def script(self) -> str:
        return os.path.join(self.path, "forecast_shard.sh")


def make_run_folder(workdir: str) -> RunFolder:
    """A new folder of this run's own in workdir (made here, so nothing in it predates the run)."""
    os.makedirs(workdir, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    while True:
        path = os.path.join(workdir, f"run-{stamp}-{secrets.token_hex(4)}")
        try:
            os.mkdir(path)
        except FileExistsError:
            continue
        return RunFolder(path)


def job_script(run: RunFolder, program: str, network: list[str], threads: int) -> str:
    """The batch script of every task; network holds the program's options naming the network (and,
    for morv-forecast, the shapes). Paths and options are quoted: a name cannot become shell code."""
    q = shlex.quote
    command = (f'{q(program)} {" ".join(map(q, network))} --windows "$run/shard_$i.bin" --threads {threads} '
               f'--out "$run/forecast_$i.job$job.bin"')
    return f"""#!/bin/sh
# Task i forecasts shard_i.bin and then leaves the program's exit status in status_i.jobJ
# (written whole through a rename, so it is never read half-made). J is this submission's
# job id: files of another submission are never read as this one's.
i=$SLURM_ARRAY_TASK_ID
job=$SLURM_ARRAY_JOB_ID
run={q(run.path)}
echo "### shard $i: job ${{job}}_$i on $(hostname)"
{command}
status=$?
echo "$status" > "$run/status_$i.job$job.tmp" && mv -f "$run/status_$i.job$job.tmp" "$run/status_$i.job$job"
exit "$status"
"""


def _slurm_filename(path: str) -> str:
    """sbatch expands %-patterns in --output over the whole path: keep the folder's own % as it is."""
    return path.replace("%", "%%")


def path_problem(path: str) -> str | None:
    """Why Slurm cannot take path as the folder of a task's output file, or None."""
    if "\\" in path:
        return "Slurm drops every backslash from the path of a task's output file (and expands no pattern in it)"
    return None


def submit(run: RunFolder, indices: list[int], threads: int, partition: str | None) -> str:
    """Submit the script as an array job of the given shard indices; its job id."""
    command = ["sbatch", "--parsable", f"--array={','.join(map(str, indices))}",
               f"--cpus-per-task={threads}", "--ntasks=1", "--job-name=morv-forecast",
               f"--chdir={run.path}",
               # Each task appends to its shard's log, so a retried shard's log holds every attempt.
               f"--output={os.path.join(_slurm_filename(run.path), 'shard_%a.log')}", "--open-mode=append"]
    if partition is not None:
        command.append(f"--partition={partition}")
    command.append(run.script)
    result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    job_id = result.stdout.strip().split(";")[0]  # "id" or "id;cluster"
    if result.returncode != 0 or not job_id.isdigit():
        said = " ".join(result.stderr.split()) or f"exit status {result.returncode}"
        raise SlurmError(f"sbatch did not take the job: {said}")
    return job_id


@dataclass(frozen=True)
class QueueState:
    """The job's tasks still in the queue: how many run, and why those that wait are waiting."""
    running: int
    pending_reasons: tuple[str, ...]  # one per pending task

    @property
    def in_queue(self) -> bool:
        return self.running > 0 or bool(self.pending_reasons)


def queue_state(job_id: str) -> QueueState:
    """What squeue says of the job's tasks. squeue leaves out finished tasks; once a finished job is
    purged it calls the id invalid."""
    result = subprocess.run(["squeue", "--noheader", "--array", f"--jobs={job_id}", "--format=%T %r"],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        if "Invalid job id" in result.stderr:
            return QueueState(0, ())
        raise SlurmError(f"squeue cannot say how job {job_id} stands: {' '.join(result.stderr.split())}")
    running, reasons = 0, []
    for line in result.stdout.splitlines():
        state, _, reason = line.strip().partition(" ")
        if state == "PENDING":
            reasons.append(reason.strip())
        elif state:
            running += 1
    return QueueState(running, tuple(reasons))


def cancel(job_id: str) -> str:
    """Cancel the job; what happened, in words for a message ("job N cancelled" only if scancel said so)."""
    try:
        # In a session of its own: a second Ctrl-C at the terminal reaches the whole foreground
        # group, and must not end scancel halfway.
        result = subprocess.run(["scancel", job_id], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                timeout=60, start_new_session=True)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"job {job_id} may still be running: scancel failed ({e})"
    if result.returncode != 0:
        said = " ".join(result.stderr.split()) or f"exit status {result.returncode}"
        return f"job {job_id} may still be running: scancel failed ({said})"
    return f"job {job_id} cancelled"


def read_status(path: str) -> int | None:
    """A task's exit status, or None while its file is not there."""
    try:
        with open(path) as f:
            text = f.read().strip()
    except FileNotFoundError:
        return None
    return int(text) if text.isdigit() else None
