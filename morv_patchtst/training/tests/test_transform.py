"""Members that read logarithms: which series a run takes them for, and the network file it writes,
which the engine runs as the exponential of its members' mean."""

from __future__ import annotations

import subprocess
import unittest
from pathlib import Path

import numpy as np

from morv_patchtst.core import network_file
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import SEQ_LEN
from morv_patchtst.training.rows import RowRule
from morv_patchtst.training.tests.test_holdout import NO_ENGINE, TINY, long_csv
from morv_patchtst.training.tests.training_runs import NEEDS_TORCH, TrainTest, holdout_set, snapshot, train, wavy
from morv_patchtst.training.transform import chosen


def with_a_zero(csv: Path, line: int) -> Path:
    """The long CSV with the value of one of its lines (counted from the header, 0) made 0."""
    lines = csv.read_text().splitlines()
    lines[line] = lines[line].rsplit(",", 1)[0] + ",0"
    csv.write_text("\n".join(lines) + "\n")
    return csv


def holdout_run(csv: Path, out: Path, members: int) -> subprocess.CompletedProcess:
    return train("--csv", csv, "--long", "unique_id,ds,y", "--out", out, "--holdout", "24", "--horizon", "24",
                 "--ensemble", str(members), *TINY)


class ChoiceTest(unittest.TestCase):
    def test_auto_takes_logarithms_where_every_value_has_one(self) -> None:
        good = wavy(500, 1, 1)[:, 0] + 100
        cases = [
            ("auto", {}, ("log", "every value of the 3 series is above 0")),
            ("auto", {1: (7, 0.0)}, ("none", "1 of the 3 series hold values not above 0 (the first: B)")),
            ("auto", {2: (0, -1.0), 0: (499, np.nan)},
             ("none", "2 of the 3 series hold values not above 0 (the first: A)")),
            ("none", {}, ("none", "--transform none")),
            ("log", {}, ("log", "every value of the 3 series is above 0")),
        ]
        for asked, bad, want in cases:
            with self.subTest(asked=asked, bad=bad):
                found = []
                for i, name in enumerate("ABC"):
                    values = good.copy()
                    if i in bad:
                        values[bad[i][0]] = bad[i][1]
                    found.append((name, values, 24))
                self.assertEqual(chosen(asked, holdout_set(found, RowRule(24, 24))), want)

    def test_log_asked_of_series_without_logarithms_is_refused_naming_how_many(self) -> None:
        values = wavy(500, 1, 1)[:, 0] + 100
        values[3] = 0.0
        series = holdout_set([("A", values + 1, 24), ("B", values, 24)], RowRule(24, 24))
        with self.assertRaisesRegex(ToolError, r"^--transform log: 1 of the 2 series hold values not above 0 "
                                               r"\(the first: B\), which have no logarithm; give --transform none$"):
            chosen("log", series)


@NEEDS_TORCH
class LogarithmRunTest(TrainTest):
    def test_options(self) -> None:
        csv = long_csv(self.dir / "long.csv", [600, 640])
        base = ["--csv", csv, "--long", "unique_id,ds,y", "--out", self.dir / "net.bin", *TINY]
        cases = [([], 2, "--transform log writes a network file, which planned runs write: give --holdout, "
                         "--ensemble or --minutes"),
                 (["--holdout", "24", "--horizon", "24"], 1,
                  "--transform log: 1 of the 2 series hold values not above 0 (the first: S0), which have no "
                  "logarithm; give --transform none")]
        zero = with_a_zero(long_csv(self.dir / "zero.csv", [600, 640]), 5)
        before = snapshot(self.dir)
        for extra, status, fragment in cases:
            with self.subTest(extra=extra):
                given = [*base, "--transform", "log", *extra]
                if status == 1:
                    given[1] = zero
                result = train(*given)
                self.assertEqual(result.returncode, status, result.stderr)
                # After the line that says what was read, if any.
                self.assertTrue(result.stderr.splitlines()[-1].endswith(f"error: {fragment}"), result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertEqual(snapshot(self.dir), before)
        self.assertFailsCleanly(train(*base, "--holdout", "24", "--horizon", "24", "--transform", "sqrt"), 2,
                                "argument --transform: invalid choice: 'sqrt'", before)

    def test_a_holdout_run_on_positive_series_writes_a_logarithm_network(self) -> None:
        out = self.dir / "net.bin"
        result = holdout_run(long_csv(self.dir / "long.csv", [600, 640, 700]), out, 3)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("transform: log (every value of the 3 series is above 0)", result.stdout)
        self.assertEqual(out.read_bytes()[:8], network_file.TRANSFORM_MAGIC)
        net = network_file.read(str(out))
        self.assertEqual((net.transform, net.members, net.horizon), ("log", 3, 24))
        self.assertTrue(net.record["transforms"].startswith("log: "))
        self.assertEqual(net.record["settings"]["transform"], "auto")
        if NO_ENGINE is not None:
            self.skipTest(NO_ENGINE)
        import torch

        import morv_patchtst as mp
        from morv_patchtst.training.model import PatchTST, load_canonical_block

        x = wavy(SEQ_LEN, 5, seed=9)[None] + 100
        engine = mp.Forecaster.from_params(str(out))
        self.assertEqual(engine.transform, "log")
        members = []
        for block in net.blocks:
            model = PatchTST()
            load_canonical_block(model, block)
            model.eval()
            with torch.no_grad():
                members.append(model(torch.from_numpy(np.log(x))).numpy()[:, :24])
        reference = np.exp(network_file.combine(np.stack(members)).astype(np.float64))
        np.testing.assert_allclose(engine.predict(x), reference, rtol=1e-4)

    def test_a_series_with_a_zero_trains_on_the_values(self) -> None:
        out = self.dir / "net.bin"
        result = holdout_run(with_a_zero(long_csv(self.dir / "long.csv", [600, 640]), -1), out, 2)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("transform: none (1 of the 2 series hold values not above 0 (the first: S1))", result.stdout)
        self.assertEqual(out.read_bytes()[:8], network_file.MAGIC)
        self.assertEqual(network_file.read(str(out)).transform, "none")


if __name__ == "__main__":
    unittest.main()
