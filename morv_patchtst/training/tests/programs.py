"""Running the built programs, whose paths ctest passes in the environment."""

from __future__ import annotations

import os
import subprocess
import unittest
from pathlib import Path


def program(variable: str) -> str:
    """Path of a built program from MORV_PATCHTST, MORV_PATCHTST_LOOPED or BLOCK_FORECAST."""
    path = os.environ.get(variable)
    if not path:
        raise unittest.SkipTest(f"{variable} is not set: run the tests through ctest, "
                                "or set it to the built program")
    return path


def run(command: list[str]) -> None:
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed with status {result.returncode}: {result.stderr}")


def forecast_with_program(variable: str, dataset: str, windows: Path, out: Path, threads: int = 1) -> bytes:
    run([program(variable), "--data", dataset, "--windows", str(windows), "--out", str(out),
         "--threads", str(threads)])
    return out.read_bytes()


def forecast_with_block(form: str, block: Path, windows: Path, out: Path) -> bytes:
    run([program("BLOCK_FORECAST"), form, str(block), str(windows), str(out)])
    return out.read_bytes()
