"""Waiting for an array job: its tasks' status files read, and squeue asked now and then how the job
stands, until every task is done, the job has left the queue, or a reason ends the wait."""

from __future__ import annotations

import sys
import time

from cluster import array_job
from cluster.array_job import NEVER_CLEARS, SlurmError
from cluster.run_checks import Run
from morv_patchtst.core.progress import ShardProgress


POLL_SECONDS = 0.5
FIRST_QUEUE_CHECK_SECONDS = 1.0  # a job that can never start is told at once, not after a poll period
QUEUE_CHECK_SECONDS = 5.0  # how often squeue is asked how the job stands
QUEUE_FAILURES_ALLOWED = 12  # squeue failing this many times in a row ends the run
STATUS_GRACE_SECONDS = 10.0  # a shared file system may show a finished task's files late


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
