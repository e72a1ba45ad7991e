"""Stand-ins for sbatch, squeue and scancel that run an array job's tasks on this machine.

Each is a link to this file by its command's name (see install), and keeps its jobs in
the folder $FAKE_SLURM_DIR. What the cluster does can be set in $FAKE_SLURM_DIR/plan.json:

    {"pending": "REASON"}        every job stays pending for that reason and never runs
    {"scancel": "unreachable"}   scancel fails as when the controller does not answer
    {"scancel": "slow"}          scancel takes a second before it cancels (signals meanwhile)

Every call is noted, one line each, in $FAKE_SLURM_DIR/calls.
"""

from __future__ import annotations

import fcntl
import json
import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

STATE = Path(os.environ.get("FAKE_SLURM_DIR", "."))
COMMANDS = ("sbatch", "squeue", "scancel")


def install(bin_dir: Path, state: Path, plan: dict[str, str] | None = None) -> dict[str, str]:
    """Put the three commands in bin_dir; the environment entries that make them the ones run."""
    bin_dir.mkdir(parents=True, exist_ok=True)
    state.mkdir(parents=True, exist_ok=True)
    for command in COMMANDS:
        (bin_dir / command).write_text(f'#!/bin/sh\nexec {sys.executable} {Path(__file__).resolve()} {command} "$@"\n')
        (bin_dir / command).chmod(0o755)
    (state / "plan.json").write_text(json.dumps(plan or {}))
    return {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}", "FAKE_SLURM_DIR": str(state)}


def plan() -> dict[str, str]:
    try:
        return json.loads((STATE / "plan.json").read_text())
    except FileNotFoundError:
        return {}


def job_file(job_id: str) -> Path:
    return STATE / f"job_{job_id}.json"


def write_job(job_id: str, job: dict) -> None:
    """Whole or not at all: the runner, squeue and scancel read it while it is written."""
    part = STATE / f"job_{job_id}.json.{os.getpid()}"
    part.write_text(json.dumps(job))
    os.replace(part, job_file(job_id))


def options(args: list[str]) -> tuple[dict[str, str], list[str]]:
    found, rest = {}, []
    for arg in args:
        if arg.startswith("--"):
            key, _, value = arg[2:].partition("=")
            found[key] = value
        else:
            rest.append(arg)
    return found, rest


# sbatch's filename patterns, read left to right: "%%a" is a literal "%a". A width between "%" and
# the letter zero-pads a number. A letter sbatch does not know stays as it is.
PATTERN = re.compile(r"%(\d*)([%AajNntux])")


def expand_output(pattern: str, job_id: str, task: int, job_name: str) -> str:
    """The path of task's output file, as Slurm makes it from --output. The stand-in gives the tasks of
    an array no job ids of their own: %j is the array's id, as %A is."""
    numbers = {"A": job_id, "a": str(task), "j": job_id, "n": "0", "t": "0"}
    words = {"%": "%", "N": socket.gethostname().split(".")[0], "u": pwd.getpwuid(os.getuid()).pw_name,
             "x": job_name}

    def value(m: re.Match) -> str:
        width, letter = m.groups()
        if letter in numbers:
            return numbers[letter].zfill(int(width or 0))
        return words[letter]
    return PATTERN.sub(value, pattern)


def sbatch(args: list[str]) -> int:
    opts, rest = options(args)
    with open(STATE / "next_id", "a+") as ids:  # runs side by side submit at once
        fcntl.flock(ids, fcntl.LOCK_EX)
        ids.seek(0)
        job_id = ids.read().strip() or "1000"
        ids.truncate(0)
        ids.write(str(int(job_id) + 1))
    job = {"indices": [int(i) for i in opts["array"].split(",")], "script": rest[0], "chdir": opts["chdir"],
           "output": opts["output"], "name": opts.get("job-name", os.path.basename(rest[0])),
           "cancelled": False, "runner": None}
    # Written before the runner starts, which reads it at once.
    write_job(job_id, job)
    if "pending" not in plan():
        runner = subprocess.Popen([sys.executable, __file__, "_run", job_id], start_new_session=True,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        job["runner"] = runner.pid
        write_job(job_id, job)
    print(job_id)
    return 0


def run_tasks(job_id: str) -> int:
    """The job's tasks, side by side, each appending its output to its own file as Slurm does."""
    job = json.loads(job_file(job_id).read_text())
    tasks = []
    for i in job["indices"]:
        output = os.path.join(job["chdir"], expand_output(job["output"], job_id, i, job["name"]))
        with open(output, "a") as log:
            env = dict(os.environ, SLURM_ARRAY_JOB_ID=job_id, SLURM_ARRAY_TASK_ID=str(i))
            tasks.append((i, subprocess.Popen(["/bin/sh", job["script"]], cwd=job["chdir"], env=env,
                                              stdout=log, stderr=subprocess.STDOUT)))
    for i, task in tasks:
        task.wait()
        (STATE / f"job_{job_id}_{i}.done").touch()
    return 0


def squeue(args: list[str]) -> int:
    opts, _ = options(args)
    job_id = opts["jobs"]
    if not job_file(job_id).exists():
        print("slurm_load_jobs error: Invalid job id specified", file=sys.stderr)
        return 1
    job = json.loads(job_file(job_id).read_text())
    if job["cancelled"]:
        return 0
    pending = plan().get("pending")
    for i in job["indices"]:
        if pending is not None:
            print(f"PENDING {pending}")
        elif not (STATE / f"job_{job_id}_{i}.done").exists():
            print("RUNNING None")
    return 0


def scancel(args: list[str]) -> int:
    job_id = args[0]
    if plan().get("scancel") == "slow":
        time.sleep(1)
    if plan().get("scancel") == "unreachable":
        print(f"scancel: error: Kill job error on job id {job_id}: Unable to contact slurm controller "
              "(connect failure)", file=sys.stderr)
        return 1
    job = json.loads(job_file(job_id).read_text())
    if job["runner"] is not None:
        try:
            os.killpg(job["runner"], signal.SIGKILL)
        except ProcessLookupError:
            pass
    job["cancelled"] = True
    write_job(job_id, job)
    return 0


def main() -> int:
    command, args = sys.argv[1], sys.argv[2:]
    if command == "_run":
        return run_tasks(args[0])
    with open(STATE / "calls", "a") as calls:
        calls.write(" ".join([command, *args]) + "\n")
    return {"sbatch": sbatch, "squeue": squeue, "scancel": scancel}[command](args)


if __name__ == "__main__":
    sys.exit(main())
