"""examples/forecast_ett.py run as a user runs it, on a generated CSV in the ETT files' shape."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "forecast_ett.py"
BLOCK = REPO / "models" / "patchtst" / "params" / "etth1.bin"  # the canonical block the ETTh1 network is built from
ROWS = 500

MISSING = None
try:
    import numpy as np
    import pandas as pd  # noqa: F401 - the example needs them: without them the suite skips
    import matplotlib  # noqa: F401
    import morv_patchtst as mp
    from morv_patchtst.tests.fixtures import write_csv
    from morv_patchtst.core import synthetic
except ImportError as e:  # pragma: no cover - depends on the machine and the build
    MISSING = f"needs numpy, pandas, matplotlib and the built module (PYTHONPATH=build/python): {e}"


def run(*args: object) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, str(EXAMPLE), *map(str, args)], cwd=REPO, env=env,
                          capture_output=True, text=True)


@unittest.skipIf(MISSING is not None, MISSING)
class ForecastEttTest(unittest.TestCase):
    def setUp(self) -> None:
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = Path(tmp.name)
        self.series = synthetic.windows(1, steps=ROWS)[0]  # hourly loads and oil temperature, three decimals
        self.csv = write_csv(self.dir / "ETTh1.csv", ROWS, lambda r, v: self.series[r, v])

    def printed_first_row(self, stdout: str) -> tuple[str, list[float]]:
        """The first forecast row of the printed head: its timestamp and seven values."""
        lines = stdout.splitlines()
        self.assertEqual(lines[0].split(), ["HUFL", "HULL", "MUFL", "MULL", "LUFL", "LULL", "OT"], stdout)
        self.assertEqual(lines[1].split(), ["date"], stdout)
        day, hour, *values = lines[2].split()
        return f"{day} {hour}", [float(x) for x in values]

    def test_forecasts_the_newest_rows_and_plots(self) -> None:
        plot = self.dir / "not yet" / "forecast.png"
        result = run(self.csv, "--plot", plot)
        self.assertEqual(result.returncode, 0, result.stderr)
        stamp, values = self.printed_first_row(result.stdout)
        self.assertEqual(stamp, "2016-07-21 20:00:00")  # 500 hours after the first row, 2016-07-01 00:00
        # The forecast of the CSV's newest 336 rows by the ETTh1 network, as printed (six decimals).
        first = mp.Forecaster("ETTh1").predict(np.ascontiguousarray(self.series[-336:]))[0]
        np.testing.assert_allclose(values, first, rtol=0, atol=1e-6)
        self.assertIn(f"wrote {plot}", result.stdout)
        self.assertEqual(plot.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
        self.assertGreater(plot.stat().st_size, 10_000)  # a drawn figure, not an empty canvas

    def test_the_network_options_choose_the_network(self) -> None:
        etth1 = run(self.csv, "--network", "ETTh1")
        own = run(self.csv, "--params", BLOCK)
        etth2 = run(self.csv, "--network", "ETTh2")
        for result in (etth1, own, etth2):
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(own.stdout, etth1.stdout)  # ETTh1's own block is the ETTh1 network
        self.assertNotEqual(etth2.stdout, etth1.stdout)

    def test_refusals_are_one_line_and_draw_nothing(self) -> None:
        # Fewer than 336 rows are extended (a short history); fewer than 16 are too few to forecast.
        short = write_csv(self.dir / "short.csv", 15, lambda r, v: self.series[r, v])
        plot = self.dir / "forecast.png"
        # (case, arguments, what the message names)
        for case, args, fragments in [
            ("too few rows", [short, "--plot", plot], ["at least 16 rows", "found 15"]),
            ("no such column", [self.csv, "--column", "oil", "--plot", plot], ["'oil'", "HUFL, HULL"]),
            ("no such file", [self.dir / "missing.csv", "--plot", plot], ["missing.csv"]),
        ]:
            with self.subTest(case):
                result = run(*args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertTrue(result.stderr.startswith("error: "), result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                for fragment in fragments:
                    self.assertIn(fragment, result.stderr)
                self.assertFalse(plot.exists())


if __name__ == "__main__":
    unittest.main()
