"""Running the built programs, whose paths ctest passes in the environment."""

from __future__ import annotations

import os
import subprocess
import unittest
from pathlib import Path

import numpy as np

from datatools.ett import N_VARS, PRED_LEN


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


def describe_mismatch(actual: bytes, expected: bytes) -> str:
    """Where two forecast files differ, for a failure message."""
    if len(actual) != len(expected):
        return f"{len(actual)} bytes, expected {len(expected)}"
    a = np.frombuffer(actual, dtype="<u4")
    e = np.frombuffer(expected, dtype="<u4")
    diff = np.flatnonzero(a != e)
    first = int(diff[0])
    w, rest = divmod(first, PRED_LEN * N_VARS)
    t, v = divmod(rest, N_VARS)
    fa, fe = a[first:first + 1].view("<f4")[0], e[first:first + 1].view("<f4")[0]
    return (f"{len(diff)} of {len(a)} values differ; first at window {w} step {t} variable {v}: "
            f"{fa!r} instead of {fe!r}")

