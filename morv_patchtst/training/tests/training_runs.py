"""What the training suites share: the tool run at smoke sizes on a CSV of its own, a folder's snapshot,
wavy series of any number of columns, the options of a run in process, and series split in process (a wide
table, many series; by the holdout's rule or the split's)."""

from __future__ import annotations

import dataclasses
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Callable

import numpy as np

from morv_patchtst.core.shapes import PRED_LEN
from morv_patchtst.tests.fixtures import REPO, write_csv
from morv_patchtst.training.options import Options
from morv_patchtst.training.rows import Rows, RowRule
from morv_patchtst.training.series_set import SeriesSet, Table, series_set

try:
    import torch
except ImportError:
    torch = None

NEEDS_TORCH = unittest.skipIf(torch is None, "torch is not installed: the training tool cannot run")
WARNING = "warning: the network does not beat every baseline on the validation windows"

# Tiny sizes, so that a check that stops failing costs a smoke run rather than a real one.
SMOKE_RUN = ["--epochs", "1", "--max-steps", "1", "--threads", "1", "--batch", "8"]
SMOKE = [*SMOKE_RUN, "--train-rows", "0:600", "--val-rows", "600:800"]
ROWS = 900


def train(*args: object, before_exec: Callable[[], None] | None = None) -> subprocess.CompletedProcess:
    """Run the tool; before_exec runs in the child first (limits, CPUs)."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-m", "morv_patchtst.train", *map(str, args)],
                          cwd=REPO, env=env, capture_output=True, text=True, preexec_fn=before_exec)


def snapshot(folder: Path) -> dict[str, str]:
    """Every path under folder with its content hash ("folder" for folders)."""
    return {str(p.relative_to(folder)): "folder" if p.is_dir() else hashlib.sha256(p.read_bytes()).hexdigest()
            for p in folder.rglob("*")}


class TrainTest(unittest.TestCase):
    def setUp(self) -> None:
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = Path(tmp.name)
        self.csv = write_csv(self.dir / "s.csv", ROWS)

    def assertFailsCleanly(self, result: subprocess.CompletedProcess, status: int, fragment: str,
                           before: dict[str, str]) -> None:
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        error_lines = [line for line in result.stderr.splitlines() if "error:" in line]
        self.assertEqual(len(error_lines), 1, result.stderr)
        if status == 2:
            self.assertTrue(result.stderr.startswith("usage: "), result.stderr)
        else:
            self.assertEqual(result.stderr.splitlines(), error_lines, "one line only")
            self.assertTrue(result.stderr.startswith("error: "), result.stderr)
        self.assertIn(fragment, error_lines[0])
        self.assertEqual(snapshot(self.dir), before, "files were written")


def wavy(rows: int, columns: int, seed: int = 3) -> np.ndarray:
    """[rows][columns] float32: daily cycles of their own level, spread and phase, with noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(rows)[:, None]
    level, spread, phase = rng.normal(0, 50, columns), rng.uniform(0.5, 5, columns), rng.uniform(0, 6, columns)
    values = level + spread * np.sin(2 * np.pi * t / 24 + phase) + rng.normal(0, 0.3, (rows, columns))
    return values.astype(np.float32)


def options(work: Path, **changes) -> Options:
    base = Options(csv="s.csv", out=str(work / "b.bin"), work=str(work), epochs=1, patience=8, batch=8, lr=2e-4,
                   decay=0.85, schedule="decay", loss="mse", weight_decay=0.0, dropout=0.3, seed=2021, threads=1,
                   ema=0.0, max_steps=2, train_rows=None, val_rows=None, init="none", long=None, freq=None,
                   fill=None, test_rows=None, split_record=None)
    return dataclasses.replace(base, **changes)


def wide_set(name: str, columns: list[str], values: np.ndarray, season: int, train_rows: Rows | None,
             val_rows: Rows | None, freq: object = None, test_rows: int | None = None,
             holdout: RowRule | None = None, horizon: int = PRED_LEN, short_windows: str = "none",
             lag: int | None = None) -> SeriesSet:
    """A table of K columns sharing its rows (a wide CSV), split by the holdout's rule, else by the rows given or
    its own split."""
    rule = holdout or RowRule(None, horizon, short_windows, train_rows, val_rows, test_rows)
    return series_set([Table(name, list(columns), values, season, lag)], False, rule, freq)


def holdout_set(series: list[tuple], holdout: RowRule) -> SeriesSet:
    """Many series (id, values [rows], season[, measures' lag]), each validated on its own last rows; those too
    short are refused in one line."""
    return series_set([Table.of_series(*s) for s in series], True, holdout)


def long_set(series: list[tuple], train_rows: Rows | None, val_rows: Rows | None,
             freq: object = None, test_rows: int | None = None, horizon: int = PRED_LEN,
             short_windows: str = "none") -> SeriesSet:
    """Many series (id, values [rows], season[, measures' lag]), each split on its own rows by the same rule as
    a wide table; every series that cannot be split is named in one refusal."""
    rule = RowRule(None, horizon, short_windows, train_rows, val_rows, test_rows)
    return series_set([Table.of_series(*s) for s in series], True, rule, freq)
