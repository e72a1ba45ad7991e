"""The programs' way of running: a process takes the whole file and times its own phase (predict_ms), so a
warm pass or a call after the first is the difference of two processes, one with --repeats 1."""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

from .children import PREDICT_MS, figure_of, run_child
from .runtimes import Pass


def program_path(build: str, name: str) -> str:
    return os.path.join(build, "bin", name)


@dataclass(frozen=True)
class Program:
    """One program of a build, forecasting with one network on a number of threads."""
    name: str
    build: str
    data: str
    threads: int

    def predict(self, windows: Path, out: Path, repeats: int = 1) -> tuple[float, float]:
        """predict_ms of --repeats `repeats` and the peak resident size in MB."""
        cmd = [program_path(self.build, self.name), "--data", self.data, "--windows", str(windows),
               "--threads", str(self.threads), "--repeats", str(repeats), "--out", str(out)]
        done = run_child(cmd)
        return float(figure_of(PREDICT_MS, cmd, done)), done.peak_mb

    def warm_pass(self, windows: Path, out: Path, twice_out: Path, once_first: bool) -> Pass:
        """The first pass of --repeats 1 and the warm pass as --repeats 2 less it; which of the pair
        runs first is the caller's, so that the two can take turns."""
        if once_first:
            once, once_mb = self.predict(windows, out)
        twice, twice_mb = self.predict(windows, twice_out, 2)
        if not once_first:
            once, once_mb = self.predict(windows, out)
        return Pass(once, twice - once, max(once_mb, twice_mb))

    def latency(self, one_window: Path, out: Path, many_out: Path, calls: int) -> tuple[float, float]:
        """The first one-window call and the mean of `calls` calls after it (--repeats calls + 1)."""
        once, _ = self.predict(one_window, out)
        total, _ = self.predict(one_window, many_out, calls + 1)
        return once, (total - once) / calls
