"""The run's JSON record: the machine, its load, the versions and every figure of every round, so that a run
elsewhere can be compared with this one."""

from __future__ import annotations

import json
import os
import platform
import subprocess
from pathlib import Path

import numpy as np

from .arguments import Options
from .children import REPO
from .rounds import WARM_UP, Measurements
from .runtimes import sort_key
from .summary import LatencyRow, Row


def machine() -> dict[str, object]:
    """What a run on another machine needs to be compared with this one."""
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    libc, libc_version = platform.libc_ver()
    return {"cpu": cpu, "cores": os.cpu_count(), "affinity": len(os.sched_getaffinity(0)),
            "kernel": platform.release(), "libc": f"{libc} {libc_version}".strip(), "python": platform.python_version(),
            "numpy": np.__version__}


def source_revision() -> str:
    try:
        done = subprocess.run(["git", "-C", str(REPO), "describe", "--always", "--dirty"], capture_output=True,
                              text=True)
    except OSError:
        return "unknown"
    return done.stdout.strip() if done.returncode == 0 else "unknown"


def load_text() -> str:
    one, five, fifteen = os.getloadavg()
    return f"{one:.2f} {five:.2f} {fifteen:.2f} (1, 5, 15 min) on {os.cpu_count()} cores"


def build_record(options: Options, runtimes: list[str], versions: dict[str, str],
                 load_average: tuple[tuple[float, ...], tuple[float, ...]], count: int, found: Measurements,
                 rows: list[Row], latency: list[LatencyRow], worst: dict[str, float], failures: list[str]) -> dict:
    """`load_average` is the load before the run and after its rounds; `worst` and `failures` are the checks'."""
    before, after = load_average
    return {
        "machine": machine(), "load_average": {"before": before, "after": after},
        "versions": versions, "options": vars(options) | {"runtimes": runtimes}, "windows": count,
        "warm_up": WARM_UP,
        "throughput": [{"runtime": r, "batch": b, "threads": t, "first_ms": found.first[r, b, t],
                        "warm_ms": found.warm[r, b, t], "peak_mb": found.peak[r, b, t]}
                       for r, b, t in sorted(found.warm, key=lambda k: sort_key(*k))],
        "latency": [{"runtime": r, "threads": t, "first_ms": found.latency_first[r, t],
                     "calls_ms": found.latency_calls[r, t],
                     "mean_ms_per_round": [mean for mean, _ in found.latency_means[r, t]]}
                    for r, t in sorted(found.latency_first, key=lambda k: sort_key(k[0], None, k[1]))],
        "summary": [vars(row) for row in rows], "latency_summary": [vars(row) for row in latency],
        "checks": {"largest_relative_difference": worst, "failures": failures},
    }


def write_record(path: str, record: dict) -> None:
    Path(path).write_text(json.dumps(record, indent=1) + "\n")
