"""Both programs on the committed fixture windows: agreement with the PyTorch network and
bit-exact reproduction of their own earlier forecasts."""

from __future__ import annotations

import sys
import tempfile
import unittest
from pathlib import Path

from morv_patchtst.core.agreement import AGREEMENT_TOLERANCE, describe_mismatch, relative_difference
from morv_patchtst.core.floatfile import from_bytes, read_forecasts, read_windows
from morv_patchtst.core.shapes import N_VARS, PRED_LEN
from morv_patchtst.training import make_fixtures as fx
from morv_patchtst.training.tests.programs import forecast_with_block, forecast_with_program

PROGRAMS = ["MORV_PATCHTST", "MORV_PATCHTST_LOOPED"]


def stale_fixtures() -> list[str]:
    """Blocks that differ from the ones the fixtures were made from."""
    recorded = dict(reversed(line.split("  ", 1)) for line in fx.BLOCK_HASHES.read_text().splitlines())
    stale = []
    for dataset in fx.DATASETS:
        name = str(fx.block_path(dataset).relative_to(fx.REPO))
        if recorded.get(name) != fx.sha256(fx.block_path(dataset)):
            stale.append(name)
    return stale


class FixtureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        stale = stale_fixtures()
        if stale:
            raise AssertionError(f"{', '.join(stale)} changed since the fixtures were made: run "
                                 "/usr/bin/python3 -m morv_patchtst.training.make_fixtures "
                                 "--program BUILD/bin/morv-patchtst")
        cls._tmp = tempfile.TemporaryDirectory()
        tmp = Path(cls._tmp.name)
        cls.windows = read_windows(str(fx.WINDOWS))
        # Two workers: the fixtures were made with one, and forecasts must not depend on the count.
        cls.forecasts = {
            (variable, dataset): forecast_with_program(variable, dataset, fx.WINDOWS,
                                                       tmp / f"{variable}.{dataset}.f32", threads=2)
            for variable in PROGRAMS for dataset in fx.DATASETS}

    @classmethod
    def tearDownClass(cls) -> None:
        cls._tmp.cleanup()

    def test_programs_agree_with_pytorch(self) -> None:
        for dataset in fx.DATASETS:
            reference = read_forecasts(str(fx.torch_fixture(dataset)))
            self.assertEqual(reference.shape, (len(self.windows), PRED_LEN, N_VARS))
            for variable in PROGRAMS:
                with self.subTest(program=variable, dataset=dataset):
                    forecast = from_bytes(self.forecasts[variable, dataset], PRED_LEN)
                    worst = float(relative_difference(forecast, reference, self.windows).max())
                    print(f"{dataset} {variable}: largest relative difference to PyTorch {worst:.2e} "
                          f"(tolerance {AGREEMENT_TOLERANCE:g})", file=sys.stderr)
                    self.assertLessEqual(worst, AGREEMENT_TOLERANCE)

    def test_programs_reproduce_their_fixture(self) -> None:
        for dataset in fx.DATASETS:
            expected = fx.program_fixture(dataset).read_bytes()
            for variable in PROGRAMS:
                with self.subTest(program=variable, dataset=dataset):
                    actual = self.forecasts[variable, dataset]
                    if actual != expected:
                        self.fail(describe_mismatch(actual, expected))

    def test_block_forecast_matches_the_programs(self) -> None:
        # The training smoke test checks fresh blocks through this tool; here it is tied to the programs.
        with tempfile.TemporaryDirectory() as tmp:
            for dataset in fx.DATASETS:
                expected = fx.program_fixture(dataset).read_bytes()
                for form in ("unrolled", "looped"):
                    with self.subTest(form=form, dataset=dataset):
                        actual = forecast_with_block(form, fx.block_path(dataset), fx.WINDOWS,
                                                     Path(tmp) / f"{form}.{dataset}.f32")
                        if actual != expected:
                            self.fail(describe_mismatch(actual, expected))


if __name__ == "__main__":
    unittest.main()
