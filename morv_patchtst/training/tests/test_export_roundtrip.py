"""Smoke run of the training tool: a few steps on a generated series, the exported block read
back, and its forecasts through both forms of the C++ forward pass against PyTorch."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import unittest
from datetime import datetime, timedelta
from pathlib import Path

import numpy as np

from morv_patchtst.core import synthetic
from morv_patchtst.core.agreement import AGREEMENT_TOLERANCE, describe_mismatch, relative_difference
from morv_patchtst.core.floatfile import from_bytes, read_windows
from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN
from morv_patchtst.training import make_fixtures as fx
from morv_patchtst.training.tests.programs import forecast_with_block

try:
    import torch
except ImportError:
    torch = None

NEEDS_TORCH = unittest.skipIf(torch is None, "torch is not installed: the training tool cannot run")
NAMES = ["HUFL", "HULL", "MUFL", "MULL", "LUFL", "LULL", "OT"]
TRAIN_ARGS = ["--epochs", "1", "--max-steps", "3", "--threads", "1", "--batch", "16",
              "--train-rows", "0:600", "--val-rows", "600:800"]
BLOCK_BYTES = 81923 * 4
ATTN_SCALE_OFFSETS = [1760, 7153, 12546]


def series(rows: int, seed: int = 5) -> np.ndarray:
    """[rows][7] hourly series like the load and oil temperature, three decimals: one long synthetic window."""
    return synthetic.windows(1, seed, steps=rows)[0]


def write_csv(path: Path, values: np.ndarray, names: list[str] = NAMES) -> Path:
    start = datetime(2016, 7, 1)
    lines = [",".join(["date", *names])]
    for r, row in enumerate(values):
        date = (start + timedelta(hours=r)).strftime("%Y-%m-%d %H:%M:%S")
        lines.append(",".join([date, *(f"{x:.3f}" for x in row)]))
    path.write_text("\n".join(lines) + "\n")
    return path


def train(csv: Path, out: Path, work: Path, *extra: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-m", "morv_patchtst.train", "--csv", str(csv), "--out", str(out),
                           "--work", str(work), *TRAIN_ARGS, *extra],
                          cwd=fx.REPO, env=env, capture_output=True, text=True)


@NEEDS_TORCH
class ExportRoundTripTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls._tmp = tempfile.TemporaryDirectory()
        cls.dir = Path(cls._tmp.name)
        cls.values = series(900)
        cls.csv = write_csv(cls.dir / "series.csv", cls.values)
        cls.block_path, cls.work = cls.dir / "block.bin", cls.dir / "work"
        result = train(cls.csv, cls.block_path, cls.work)
        if result.returncode != 0:
            raise AssertionError(f"training failed: {result.stderr}")
        cls.block_bytes = cls.block_path.read_bytes()
        cls.block = np.frombuffer(cls.block_bytes, dtype="<f4").astype(np.float32)

    @classmethod
    def tearDownClass(cls) -> None:
        cls._tmp.cleanup()

    def trained_model(self):
        """The network after the trained epoch, from the checkpoint."""
        from morv_patchtst.training.model import PatchTST

        model = PatchTST()
        model.load_state_dict(torch.load(self.work / "checkpoint.pt")["model"])
        return model.eval()

    def test_block_is_the_trained_network(self) -> None:
        from morv_patchtst.training.model import canonical_block

        self.assertEqual(len(self.block_bytes), BLOCK_BYTES)
        self.assertEqual(canonical_block(self.trained_model()).tobytes(), self.block_bytes)
        self.assertEqual(self.block[ATTN_SCALE_OFFSETS].tolist(), [0.5, 0.5, 0.5])
        # Three training steps have moved the batch-norm statistics off their start (mean 0,
        # variance 1), so the forecasts below exercise them.
        stats = self.block[81731:].reshape(3, 4, 16)
        self.assertFalse(np.all(stats[:, 0::2] == 0) or np.all(stats[:, 1::2] == 1))

    def test_block_round_trips(self) -> None:
        from morv_patchtst.training.model import PatchTST, canonical_block, load_canonical_block

        trained = self.trained_model()
        model = PatchTST()
        load_canonical_block(model, self.block)
        self.assertEqual(canonical_block(model).tobytes(), self.block_bytes)
        # Block to network to block cannot see an export that writes one tensor in place of
        # another and so loses it; network to block to network can.
        loaded = model.state_dict()
        for name, tensor in trained.state_dict().items():
            if tensor.dtype.is_floating_point:
                with self.subTest(tensor=name):
                    self.assertTrue(torch.equal(loaded[name], tensor))
        with self.assertRaisesRegex(ValueError, "81923 values, not 81922"):
            load_canonical_block(model, self.block[:-1])

    def test_both_forms_agree_with_pytorch(self) -> None:
        # Windows of the training series (the network's own kind of input) and the
        # load-like fixture windows (other levels and spreads, a constant variable).
        starts = np.array([0, 137, 301, 564])
        windows = np.concatenate([self.values[starts[:, None] + np.arange(SEQ_LEN)].astype(np.float32),
                                  read_windows(str(fx.WINDOWS))])
        windows_path = self.dir / "windows.f32"
        windows_path.write_bytes(windows.astype("<f4").tobytes())
        unrolled = forecast_with_block("unrolled", self.block_path, windows_path, self.dir / "unrolled.f32")
        looped = forecast_with_block("looped", self.block_path, windows_path, self.dir / "looped.f32")
        if unrolled != looped:
            self.fail(describe_mismatch(looped, unrolled))

        reference = fx.torch_forecasts(self.block, windows)
        worst = float(relative_difference(from_bytes(unrolled, PRED_LEN), reference, windows).max())
        print(f"fresh block: largest relative difference to PyTorch {worst:.2e} "
              f"(tolerance {AGREEMENT_TOLERANCE:g})", file=sys.stderr)
        self.assertLessEqual(worst, AGREEMENT_TOLERANCE)

    def test_same_command_resumes_and_writes_the_same_block(self) -> None:
        result = train(self.csv, self.block_path, self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("resuming after epoch 0 ", result.stdout)
        self.assertNotIn("epoch 0:", result.stdout)  # nothing trained again
        self.assertEqual(self.block_path.read_bytes(), self.block_bytes)


@NEEDS_TORCH
class BadInputTest(unittest.TestCase):
    CASES = [
        # (case, writes the CSV into a folder and returns its path, part of the message)
        # Any number of value columns trains (test_own_series_command); none is refused.
        ("no value column", lambda d: no_values(write_csv(d / "s.csv", series(900))),
         "header has 1 column, expected a date column and at least one value column"),
        ("a row with ten columns", lambda d: broken_row(write_csv(d / "s.csv", series(900))),
         "line 4 has 10 columns, expected 8"),
        ("missing file", lambda d: d / "absent.csv", "No such file or directory"),
        ("too few rows", lambda d: write_csv(d / "s.csv", series(500)), "need 600 rows; the series has 500"),
        # One constant column trains, left out of the loss (test_own_series_command); all constant is refused.
        ("every column constant", lambda d: write_csv(d / "s.csv", np.full((900, 7), 21.5)),
         "no column varies over train rows 0:600: nothing to learn"),
    ]

    def test_bad_input_fails_cleanly_without_output(self) -> None:
        for label, make_csv, fragment in self.CASES:
            with self.subTest(label), tempfile.TemporaryDirectory() as tmp:
                d = Path(tmp)
                out, work = d / "block.bin", d / "work"
                result = train(make_csv(d), out, work)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertTrue(result.stderr.startswith("error: "), result.stderr)
                self.assertIn(fragment, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse(out.exists())
                self.assertFalse(work.exists())


def broken_row(path: Path) -> Path:
    lines = path.read_text().splitlines()
    lines[3] += ",1.0,2.0"
    path.write_text("\n".join(lines) + "\n")
    return path


def no_values(path: Path) -> Path:
    """The CSV with its dates only."""
    path.write_text("\n".join(line.split(",")[0] for line in path.read_text().splitlines()) + "\n")
    return path


if __name__ == "__main__":
    unittest.main()
