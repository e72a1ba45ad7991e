"""The three programs as commands of a pip install: morv-patchtst, morv-patchtst-looped, morv-forecast.

pip builds them beside the engine into the package's bin folder. Each command becomes its
program (exec, no child process), so the texts, statuses and forecasts are the program's own.
"""

from __future__ import annotations

import os
import signal
import sys
from pathlib import Path

BIN = Path(__file__).resolve().parent / "bin"
PROGRAMS = ("morv-patchtst", "morv-patchtst-looped", "morv-forecast")


def run(name: str) -> None:
    program = BIN / name
    # Python starts with these ignored, and an ignored signal stays ignored across exec: the
    # program starts as a shell would start it.
    for signum in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(signum, signal.SIG_DFL)
    try:
        os.execv(program, [sys.argv[0], *sys.argv[1:]])
    except OSError as e:
        sys.exit(f"error: cannot run {program}: {e.strerror}")


def morv_patchtst() -> None:
    run("morv-patchtst")


def morv_patchtst_looped() -> None:
    run("morv-patchtst-looped")


def morv_forecast() -> None:
    run("morv-forecast")
