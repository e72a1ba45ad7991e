"""morv-forecast against the Python module: for every series the same bits as
Forecaster.predict, for a built-in network, a block and a network file of several
members read at run time.

Run through ctest (python.forecast_program), which puts the built module on PYTHONPATH
and passes the program's path as MORV_FORECAST. Skipped where the module is not built
(the sanitizer build); the C++ suite programs.morv-forecast.* runs there instead.
"""

from __future__ import annotations

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

try:
    import numpy as np
    import morv_patchtst as mp
    from morv_patchtst.core import network_file
    MISSING = ""
except ImportError as e:  # the suite is registered either way
    MISSING = f"cannot import the module or numpy: {e}"

ROOT = Path(__file__).resolve().parents[2]
BLOCKS = ROOT / "models/patchtst/params"
PROGRAM = os.environ.get("MORV_FORECAST", str(ROOT / "build/bin/morv-forecast"))
SEQ_LEN = 336


def bits(a: "np.ndarray") -> "np.ndarray":
    """The float32 values as their bit patterns, so that NaNs compare too."""
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def series_windows(n: int, k: int) -> "np.ndarray":
    """n windows of k series, (n, 336, k) float32: synthetic load-like series at
    many scales, a constant one, one with a NaN and one of zeros, so that each
    series' own normalisation and the special values are exercised."""
    from morv_patchtst.core.synthetic import windows
    pool = windows(count=(n * k + 6) // 7 + 1).transpose(0, 2, 1).reshape(-1, SEQ_LEN)
    x = pool[: n * k].copy()
    x *= np.float32(10.0) ** (np.arange(n * k) % 5 - 2)[:, None].astype(np.float32)
    if n * k > 3:
        x[1] = 4.25
        x[2, 100] = np.nan
        x[3] = 0.0
    return np.ascontiguousarray(x.reshape(n, k, SEQ_LEN).transpose(0, 2, 1), dtype=np.float32)


def mixed_block(path: Path) -> None:
    """A sound block of neither built-in network: the mean of the two. The attention
    scales stay 0.5 and the variances positive, so the build would accept it."""
    a = np.fromfile(BLOCKS / "etth1.bin", np.float32)
    b = np.fromfile(BLOCKS / "etth2.bin", np.float32)
    ((a + b) / np.float32(2)).astype("<f4").tofile(path)


@unittest.skipIf(MISSING, MISSING)
class AgainstTheModule(unittest.TestCase):
    def setUp(self) -> None:
        self.tmp = Path(self.enterContext(tempfile.TemporaryDirectory()))

    def forecast(self, network: list[str], x: "np.ndarray", h: int | None, threads: int) -> tuple["np.ndarray", str]:
        """The program's forecasts of x, (n, h, k), and its summary line; h None: no --horizon."""
        k = x.shape[2]
        x.astype("<f4").tofile(self.tmp / "w.bin")
        out = self.tmp / "f.bin"
        out.unlink(missing_ok=True)
        horizon = [] if h is None else ["--horizon", str(h)]
        run = subprocess.run([PROGRAM, *network, "--windows", str(self.tmp / "w.bin"), "--vars", str(k), *horizon,
                              "--threads", str(threads), "--out", str(out)],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "")
        return np.fromfile(out, "<f4").reshape(x.shape[0], -1, k), run.stderr

    def test_each_series_gets_the_modules_bits(self) -> None:
        block = self.tmp / "mixed.bin"
        mixed_block(block)
        networks = (("built-in ETTh2", ["--data", "ETTh2"], "ETTh2", mp.Forecaster("ETTh2")),
                    ("a block of no program", ["--params", str(block)], str(block), mp.Forecaster.from_params(block)))
        for name, options, shown, forecaster in networks:
            for k, n in ((1, 9), (4, 3), (7, 2), (12, 3)):
                x = series_windows(n, k)
                for h in (96, 1, 24):
                    expected = forecaster.predict(x, h)
                    for threads in (1, 3):
                        with self.subTest(network=name, k=k, h=h, threads=threads):
                            y, summary = self.forecast(options, x, h, threads)
                            np.testing.assert_array_equal(bits(y), bits(expected))
                            self.assertRegex(summary, rf"^morv-forecast data={re.escape(shown)} windows={n} "
                                                      rf"threads={threads} repeats=1 predict_ms=\d+\.\d{{3}}\n\Z")

    def test_a_network_of_several_members_gets_the_modules_bits(self) -> None:
        # The mean of three members trained for 24 steps: by default both forecast those 24.
        a, b = (np.fromfile(BLOCKS / f"etth{i}.bin", np.float32) for i in (1, 2))
        path = self.tmp / "three.bin"
        path.write_bytes(network_file.network_bytes(network_file.Network(
            [a, b, ((a + b) / np.float32(2)).astype(np.float32)], 24, {"members": 3})))
        forecaster = mp.Forecaster.from_params(path)
        for k, n in ((1, 9), (12, 3)):
            x = series_windows(n, k)
            for h in (None, 5):
                expected = forecaster.predict(x) if h is None else forecaster.predict(x, h)
                self.assertEqual(expected.shape, (n, 24 if h is None else h, k))
                for threads in (1, 2, 3):
                    with self.subTest(k=k, h=h, threads=threads):
                        y, _ = self.forecast(["--params", str(path)], x, h, threads)
                        np.testing.assert_array_equal(bits(y), bits(expected))

    def test_a_logarithm_network_gets_the_modules_bits_and_both_refuse_a_value_not_above_0(self) -> None:
        a, b = (np.fromfile(BLOCKS / f"etth{i}.bin", np.float32) for i in (1, 2))
        path = self.tmp / "logs.bin"
        path.write_bytes(network_file.network_bytes(network_file.Network([a, b], 48, {"members": 2}, "log")))
        forecaster = mp.Forecaster.from_params(path)
        for k, n in ((1, 9), (12, 3)):
            x = np.abs(np.nan_to_num(series_windows(n, k))) + np.float32(0.25)
            expected = forecaster.predict(x)
            for threads in (1, 3):
                with self.subTest(k=k, threads=threads):
                    y, _ = self.forecast(["--params", str(path)], x, None, threads)
                    np.testing.assert_array_equal(bits(y), bits(expected))
        x[2, 7, 5] = 0.0
        with self.assertRaisesRegex(ValueError, r"^x\[2, :, 5\] holds 0.0: this network reads the logarithms"):
            forecaster.predict(x)
        x.astype("<f4").tofile(self.tmp / "w.bin")
        run = subprocess.run([PROGRAM, "--params", str(path), "--windows", str(self.tmp / "w.bin"), "--vars", "12",
                              "--out", str(self.tmp / "zero.bin")], capture_output=True, text=True, timeout=300)
        self.assertEqual((run.returncode, run.stderr),
                         (1, f"error: {self.tmp / 'w.bin'}: window 2, series 5, step 7 holds 0: this network reads "
                             "the logarithms of its windows, of values above 0\n"))
        self.assertFalse((self.tmp / "zero.bin").exists())

    def test_the_block_is_what_is_run(self) -> None:
        # A block other than the built-in ones gives other forecasts: the program
        # does not fall back on a built-in network when given --params.
        block = self.tmp / "mixed.bin"
        mixed_block(block)
        x = series_windows(2, 3)
        mine, _ = self.forecast(["--params", str(block)], x, 96, 1)
        for network in ("ETTh1", "ETTh2"):
            with self.subTest(network=network):
                self.assertFalse(np.array_equal(bits(mine), bits(mp.Forecaster(network).predict(x))))


if __name__ == "__main__":
    unittest.main()
