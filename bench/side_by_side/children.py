"""Child processes: each run is one, timed by itself, its peak resident size taken when it exits."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

from morv_patchtst.core.errors import ToolError

# Python children run from here, where `-m bench...` and `-m morv_patchtst...` are found.
REPO = Path(__file__).resolve().parents[2]

# The figures a child prints on stderr or stdout.
PREDICT_MS = re.compile(r"predict_ms=([0-9]+(?:\.[0-9]+)?)")
FIRST_MS = re.compile(r"first_ms=([0-9]+(?:\.[0-9]+)?)")
LATENCY_MS = re.compile(r"latency_ms=([0-9.,]+)")

# A process started straight from this one inherits, in its peak resident size, the size of
# this Python process at the fork; GNU time forks from a small process and reports the
# command's own peak.
GNU_TIME = "/usr/bin/time"


class BenchError(ToolError):
    """A run or a step failed; the message says which and why."""


@dataclass
class Done:
    """A finished child process, with its peak resident size (NaN when it could not be taken)."""
    returncode: int
    stdout: str
    stderr: str
    peak_mb: float


def run_child(cmd: list[str], cwd: Path | None = None, env: dict[str, str] | None = None) -> Done:
    """Runs cmd to its end, under GNU time when there is one, for its own peak resident size."""
    with tempfile.TemporaryDirectory(prefix="run.") as folder:
        peak_file = Path(folder) / "peak"
        timed = [GNU_TIME, "-f", "%M", "-o", str(peak_file), *cmd] if os.access(GNU_TIME, os.X_OK) else cmd
        try:
            done = subprocess.run(timed, cwd=cwd, env=env, capture_output=True, text=True)
        except OSError as e:
            raise BenchError(f"{cmd[0]}: {e.strerror}") from None
        lines = peak_file.read_text().split() if peak_file.exists() else []
        peak_mb = int(lines[-1]) / 1024 if lines and lines[-1].isdigit() else float("nan")
        return Done(done.returncode, done.stdout, done.stderr, peak_mb)


def figure_of(pattern: re.Pattern, cmd: list[str], done: Done) -> str:
    found = pattern.search(done.stderr + "\n" + done.stdout)
    if done.returncode != 0 or not found:
        raise BenchError(f"{' '.join(cmd)}: exit {done.returncode}\n{done.stderr.strip()}")
    return found.group(1)


def run_python_module(*args: str) -> subprocess.CompletedProcess:
    """`python3 -m ARGS` from the repository, untimed: a step before the runs."""
    return subprocess.run([sys.executable, "-m", *args], cwd=REPO, capture_output=True, text=True,
                          env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))


def last_line(text: str) -> str:
    """The last non-blank line: the error itself, after any traceback."""
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return lines[-1] if lines else "no message"
