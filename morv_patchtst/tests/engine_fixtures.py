"""What the suites of the morv_patchtst module share: the fixture windows and the program's forecasts of
them, real windows, float32 values as bits, and a fresh interpreter that sees the built module."""

from __future__ import annotations

import functools
import os
import subprocess
import sys
import textwrap
import unittest
from pathlib import Path

from morv_patchtst.core.shapes import N_VARS, PRED_LEN, SEQ_LEN
from morv_patchtst.core.synthetic import windows as synthetic_windows

try:
    import numpy as np
    import morv_patchtst  # noqa: F401  (only whether it imports: the suites skip without it)
    MISSING = ""
except ImportError as e:  # the suites are registered either way
    MISSING = f"cannot import the module or numpy: {e}"
needs_module = unittest.skipIf(MISSING, MISSING)


ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "models/patchtst/tests/fixtures"
BLOCKS = ROOT / "models/patchtst/params"


def bits(a: np.ndarray) -> np.ndarray:
    """The float32 values as their bit patterns, so that NaNs compare too."""
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def fixture_windows() -> np.ndarray:
    return np.fromfile(FIXTURES / "windows.f32", np.float32).reshape(-1, SEQ_LEN, N_VARS)


def fixture_forecasts(dataset: str) -> np.ndarray:
    return np.fromfile(FIXTURES / f"{dataset.lower()}.program.f32", np.float32).reshape(-1, PRED_LEN, N_VARS)


REAL_COUNT = 1000


@functools.cache
def thousand_windows() -> tuple[np.ndarray, str]:
    """The first 1000 test-split windows of ETTh1 where the CSV is at hand, otherwise synthetic ones; read once."""
    for csv in (ROOT / "data/ETTh1.csv", ROOT.parent / "shared/data/ETTh1.csv"):
        if csv.is_file():
            from morv_patchtst.series import ett, files
            series = files.read_series(str(csv))
            starts = ett.choose_windows(len(series.values), split="test").starts[:REAL_COUNT]
            windows = np.ascontiguousarray(ett.gather(series.values, starts, SEQ_LEN), np.float32)
            break
    else:
        windows, csv = synthetic_windows(REAL_COUNT), "synthetic"
    windows.flags.writeable = False  # shared by the tests
    return windows, str(csv)


def real_windows(count: int) -> tuple[np.ndarray, str]:
    """The first `count` (at most 1000) of thousand_windows(), and where they come from."""
    windows, source = thousand_windows()
    return windows[:count], source


def run_python(code: str, timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter that sees the built module; a hang fails the test."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
