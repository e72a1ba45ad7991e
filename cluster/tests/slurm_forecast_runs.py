"""Runs of cluster.slurm_forecast for its suites: the programs it runs, its inputs made without outside
data, the tool run to its end or started and signalled, and why no local cluster can start here."""

from __future__ import annotations

import os
import shutil
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from morv_patchtst.core import synthetic
from morv_patchtst.core.shapes import N_VARS, SEQ_LEN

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


def write_series(path: Path, count: int, series: int, seed: int = 2785, positive: bool = False) -> Path:
    """count windows of `series` series each, [count][336][series]: the synthetic windows' series
    laid out again, so that a window of K series is no window of 7; positive: each series moved above
    0 (what a network of logarithms reads)."""
    values = synthetic.windows(count * series // N_VARS + 1, seed).transpose(0, 2, 1).reshape(-1, SEQ_LEN)
    if positive:
        values = values - values.min(axis=1, keepdims=True) + 1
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


def run_folder(workdir: Path) -> Path:
    """The folder of the one run made in workdir."""
    folders = list(workdir.glob("run-*"))
    assert len(folders) == 1, folders
    return folders[0]


def error_lines(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("error:")]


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
