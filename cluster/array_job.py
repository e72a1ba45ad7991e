"""One Slurm array job over shard files: its script, its submission, and its tasks' outcomes.

Accounting may be off on a cluster, so each task leaves its exit status in a file
beside its shard in the shared working folder; the submitting side reads those files.
"""

from __future__ import annotations

import os
import shlex
import subprocess
from dataclasses import dataclass


class SlurmError(Exception):
    """Slurm refused or lost the job; the message says what its command printed."""


@dataclass(frozen=True)
class Workdir:
    """Names of one run's files in the shared folder; shard i is task i of the array."""
    path: str

    def shard(self, i: int) -> str:
        return os.path.join(self.path, f"shard_{i}.bin")

    def forecast(self, i: int) -> str:
        return os.path.join(self.path, f"forecast_{i}.bin")

    def status(self, i: int) -> str:
        return os.path.join(self.path, f"status_{i}")

    def log(self, i: int) -> str:
        return os.path.join(self.path, f"shard_{i}.log")

    @property
    def script(self) -> str:
        return os.path.join(self.path, "forecast_shard.sh")


def job_script(workdir: Workdir, program: str, data: str, threads: int) -> str:
    """The batch script of every task. Paths and --data are quoted: a name cannot become shell code."""
    q = shlex.quote
    return f"""#!/bin/sh
# Task i forecasts shard_i.bin into forecast_i.bin and then leaves the program's exit
# status in status_i (written whole through a rename, so it is never read half-made).
i=$SLURM_ARRAY_TASK_ID
workdir={q(workdir.path)}
echo "### shard $i: job ${{SLURM_ARRAY_JOB_ID}}_$i on $(hostname)"
{q(program)} --data {q(data)} --windows "$workdir/shard_$i.bin" --threads {threads} --out "$workdir/forecast_$i.bin"
status=$?
echo "$status" > "$workdir/status_$i.tmp" && mv -f "$workdir/status_$i.tmp" "$workdir/status_$i"
exit "$status"
"""


def _slurm_filename(path: str) -> str:
    """sbatch expands %-patterns in --output over the whole path: keep the folder's own % as it is."""
    return path.replace("%", "%%")


def submit(workdir: Workdir, indices: list[int], threads: int, partition: str | None) -> str:
    """Submit the script as an array job of the given shard indices; its job id."""
    command = ["sbatch", "--parsable", f"--array={','.join(map(str, indices))}",
               f"--cpus-per-task={threads}", "--ntasks=1", "--job-name=morv-forecast",
               f"--chdir={workdir.path}",
               # Each task appends to its shard's log, so a retried shard's log holds every attempt.
               f"--output={os.path.join(_slurm_filename(workdir.path), 'shard_%a.log')}",
               "--open-mode=append"]
    if partition is not None:
        command.append(f"--partition={partition}")
    command.append(workdir.script)
    result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    job_id = result.stdout.strip().split(";")[0]  # "id" or "id;cluster"
    if result.returncode != 0 or not job_id.isdigit():
        said = " ".join(result.stderr.split()) or f"exit status {result.returncode}"
        raise SlurmError(f"sbatch did not take the job: {said}")
    return job_id


def in_queue(job_id: str) -> bool:
    """Whether any task of the job is still pending or running.

    squeue leaves out finished tasks; once a finished job is purged it calls the id invalid.
    """
    result = subprocess.run(["squeue", "--noheader", f"--jobs={job_id}", "--format=%i"],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if result.returncode == 0:
        return bool(result.stdout.strip())
    if "Invalid job id" in result.stderr:
        return False
    raise SlurmError(f"squeue cannot say how job {job_id} stands: {' '.join(result.stderr.split())}")


def cancel(job_id: str) -> None:
    subprocess.run(["scancel", job_id], capture_output=True, stdin=subprocess.DEVNULL)


def read_status(path: str) -> int | None:
    """A task's exit status, or None while its file is not there."""
    try:
        with open(path) as f:
            text = f.read().strip()
    except FileNotFoundError:
        return None
    return int(text) if text.isdigit() else None
