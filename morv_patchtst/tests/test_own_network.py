"""A network of one's own, end to end: morv_patchtst.train on a CSV given only --csv and --out, then
Forecaster.from_params on the block it wrote, against the PyTorch network loaded from the same block.

Run from the project's root with the built module on PYTHONPATH:

    PYTHONPATH=build/python /usr/bin/python3 -m unittest -v morv_patchtst.tests.test_own_network
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

# Loaded by name, a module that raises SkipTest on import fails: each missing piece is a reason instead.
MISSING: list[str] = []
try:
    import numpy as np
except ImportError as e:
    MISSING.append(f"cannot import numpy: {e}")
try:
    import torch  # noqa: F401  (training and the reference network)
except ImportError as e:
    MISSING.append(f"cannot import torch, which training and the reference network need: {e}")
try:
    import morv_patchtst as mp
except ImportError as e:
    MISSING.append(f"cannot import morv_patchtst (is build/python on PYTHONPATH?): {e}")

if not MISSING:
    from morv_patchtst.series import ett, files
    from morv_patchtst.core.agreement import AGREEMENT_TOLERANCE, relative_difference
    from morv_patchtst.training.make_fixtures import torch_forecasts
    from morv_patchtst.training.tests.test_export_roundtrip import BLOCK_BYTES, series, write_csv
from morv_patchtst.core.shapes import N_VARS, PRED_LEN, SEQ_LEN

ROOT = Path(__file__).resolve().parents[2]
ROWS = 2000  # split 60/20/20 by the tool: train 0:1200, validation 1200:1600, 1600:2000 unread
NAMES = ["load_a", "load_b", "load_c", "load_d", "load_e", "load_f", "temperature"]


@unittest.skipIf(MISSING, "; ".join(MISSING))
class OwnNetworkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.dir = Path(tmp.name)
        write_csv(cls.dir / "mine.csv", series(ROWS, seed=17), NAMES)
        # As a user would type it, in the folder of their CSV: no --work, no rows.
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1",
                   PYTHONPATH=os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")])))
        cls.training = subprocess.run(
            [sys.executable, "-m", "morv_patchtst.train", "--csv", "mine.csv", "--out", "mine.bin",
             "--epochs", "1", "--max-steps", "2", "--threads", "1"],
            cwd=cls.dir, env=env, capture_output=True, text=True)
        if cls.training.returncode != 0:
            raise AssertionError(f"training failed:\n{cls.training.stderr}")
        cls.block_path = cls.dir / "mine.bin"

    def test_training_wrote_the_block_and_its_checkpoint_beside_it(self) -> None:
        self.assertEqual(self.block_path.stat().st_size, BLOCK_BYTES)
        self.assertTrue((self.dir / "mine.bin.work" / "checkpoint.pt").is_file())
        self.assertIn("train rows 0:1200, validation rows 1200:1600, rows 1600:2000 not read", self.training.stderr)

    def test_forecasts_agree_with_pytorch_on_the_same_block(self) -> None:
        series = files.read_series(str(self.dir / "mine.csv")).values
        # Windows from the train rows, the validation rows, the unread rows and the newest 336 rows.
        starts = np.array([0, 555, 1300, ROWS - SEQ_LEN - PRED_LEN, ROWS - SEQ_LEN])
        windows = np.ascontiguousarray(ett.gather(series, starts, SEQ_LEN), dtype=np.float32)

        forecaster = mp.Forecaster.from_params(str(self.block_path), threads=2)
        forecast = forecaster.predict(windows)
        self.assertEqual((forecast.shape, forecast.dtype), ((len(starts), PRED_LEN, N_VARS), np.float32))

        block = np.fromfile(self.block_path, dtype="<f4")
        reference = torch_forecasts(block, windows)
        self.assertTrue(np.isfinite(reference).all())
        worst = float(relative_difference(forecast, reference, windows).max())
        print(f"own network: largest relative difference to PyTorch {worst:.2e} "
              f"(tolerance {AGREEMENT_TOLERANCE:g})", file=sys.stderr)
        self.assertLessEqual(worst, AGREEMENT_TOLERANCE)

        # One window alone is the same forecast as inside the batch.
        alone = forecaster.predict(windows[-1])
        self.assertEqual(alone.shape, (PRED_LEN, N_VARS))
        np.testing.assert_array_equal(alone, forecast[-1])


if __name__ == "__main__":
    unittest.main()
