"""What a planned run ends with: a series that does not vary left out of the holdout's scores alike, no
file where no member trained a step, a record that is strict JSON, and the validated figure of the
network written."""

from __future__ import annotations

import json
import re
from pathlib import Path

import numpy as np

from morv_patchtst.core import network_file
from morv_patchtst.training.rows import RowRule
from morv_patchtst.training.tests.test_holdout import TINY, long_csv
from morv_patchtst.training.tests.training_runs import (NEEDS_TORCH, TrainTest, holdout_set, options, snapshot, train,
                                                        wavy)


def with_a_constant_series(csv: Path, name: str) -> Path:
    """The long CSV with every value of one series made 7."""
    lines = csv.read_text().splitlines()
    lines = [line.rsplit(",", 1)[0] + ",7" if line.startswith(name + ",") else line for line in lines]
    csv.write_text("\n".join(lines) + "\n")
    return csv


def table_row(stdout: str, method: str) -> list[float]:
    """sMAPE, MASE and OWA of a method's row in the holdout's table."""
    row = re.search(rf"^  {method} +([\d.na]+) +([\d.na]+) +([\d.na]+)$", stdout, re.M)
    return [float(v) for v in row.groups()]


@NEEDS_TORCH
class ConstantSeriesTest(TrainTest):
    def test_a_constant_series_is_left_out_of_every_judge_and_transform(self) -> None:
        from morv_patchtst.training import planned_run

        found = [(f"S{i}", wavy(500 + 20 * i, 1, seed=i)[:, 0] + 100, 24) for i in range(5)]
        found[2] = ("S2", np.full(540, 7.0, np.float32), 24)
        series = holdout_set(found, RowRule(24, 24))
        for transform in ("none", "log"):
            for judge in ("owa", "smape", "mase", "mse", "mae"):
                with self.subTest(transform=transform, judge=judge):
                    opts = options(self.dir, holdout=24, horizon=24, judge=judge, batch=8, max_steps=1,
                                   short_windows="none")
                    outcome = planned_run.run(opts, series, None, None, None, transform)
                    self.assertEqual(outcome.left_out, ("S2",))
                    self.assertEqual(outcome.scored_forecasts, 4, "one origin of each series that varies")
                    self.assertTrue(all(np.isfinite(r.owa) for r in outcome.scores), outcome.scores)

    def test_the_command_finishes_and_names_the_series_left_out(self) -> None:
        csv = with_a_constant_series(long_csv(self.dir / "long.csv", [500, 520, 540, 560, 580]), "S2")
        out = self.dir / "net.bin"
        result = train("--csv", csv, "--long", "unique_id,ds,y", "--out", out, "--holdout", "24", "--horizon", "24",
                       "--ensemble", "1", *TINY)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("series S2 does not vary over their train rows", result.stderr)
        self.assertIn("(4 forecasts; left out, constant over the train rows: S2):", result.stdout)
        self.assertEqual(network_file.read(str(out)).record["series"]["count"], 5)

    def test_a_wide_tables_constant_column_is_not_scored(self) -> None:
        from morv_patchtst.training import holdout_scores
        from morv_patchtst.training.tests.training_runs import wide_set

        values = wavy(500, 3) + 100
        values[:, 1] = 7.0
        values[-10:, 1] = 9.0  # varies in the rows held out, not over the train rows
        series = wide_set("w.csv", ["a", "b", "c"], values, 24, None, None, holdout=RowRule(24, 24))
        found = holdout_scores.origins(series, 24)
        self.assertEqual(found.varies, [True, False, True])
        scorer = holdout_scores.Scorer(found)
        self.assertEqual(scorer.scored.tolist(), [True, False, True])
        self.assertEqual(found.left_out, ("b",))


@NEEDS_TORCH
class NothingTrainedTest(TrainTest):
    def test_a_budget_that_holds_no_step_writes_nothing(self) -> None:
        csv = long_csv(self.dir / "long.csv", [500, 520])
        out = self.dir / "net.bin"
        before = snapshot(self.dir)
        # 6 ms: less than reading the series and loading torch take.
        for extra in ([], ["--refit"]):
            with self.subTest(extra=extra):
                result = train("--csv", csv, "--long", "unique_id,ds,y", "--out", out, "--holdout", "24",
                               "--horizon", "24", "--minutes", "0.0001", "--threads", "1", *extra)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertNotIn("Traceback", result.stderr)
                self.assertRegex(result.stderr.splitlines()[-1],
                                 r"^error: reading the series and starting up took \d+\.\d s, more than --minutes "
                                 r"0\.0001 holds: no time is left to train; nothing written: give more --minutes$")
                self.assertNotIn("wrote", result.stdout)
                self.assertEqual({k for k in snapshot(self.dir) if not k.startswith("net.bin.work")},
                                 set(before), "no network written")

    def test_no_member_with_a_step_is_no_result(self) -> None:
        from morv_patchtst.core.errors import ToolError
        from morv_patchtst.training import planned_run

        block = np.zeros(1, np.float32)
        opts = options(self.dir, minutes=0.5)
        cut = planned_run.Member(1, block, 0, np.inf, cut=True)
        with self.assertRaisesRegex(ToolError, "^--minutes 0.5 held no training step of any member .*nothing written"):
            planned_run.trained([cut], opts)
        one_step = planned_run.Member(2, block, 1, 0.5, cut=True)
        self.assertEqual(planned_run.trained([one_step], opts), [one_step])

    def test_a_run_that_diverged_writes_nothing(self) -> None:
        # A rate so high the weights overflow: the engine would refuse every member.
        csv = long_csv(self.dir / "long.csv", [500, 520])
        out = self.dir / "net.bin"
        before = snapshot(self.dir)
        for ensemble in ["1", "2"]:
            with self.subTest(ensemble=ensemble):
                result = train("--csv", csv, "--long", "unique_id,ds,y", "--out", out, "--holdout", "24",
                               "--horizon", "24", "--ensemble", ensemble, "--lr", "1e30", "--transform", "none",
                               *TINY)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertNotIn("Traceback", result.stderr)
                what = "the network" if ensemble == "1" else "member 0"
                self.assertRegex(result.stderr.splitlines()[-1],
                                 rf"^error: {what} is no network the engine runs \(value \d+ is not finite\): "
                                 r"training diverged; nothing written: a lower --lr may hold it$")
                self.assertNotIn("wrote", result.stdout)
                # Nothing to resume either: a lower --lr starts afresh in the same --work.
                self.assertEqual(set(snapshot(self.dir)) - {"net.bin.work", "net.bin.work/lock"}, set(before))

    def test_the_record_is_strict_json_where_a_figure_is_not_finite(self) -> None:
        from morv_patchtst.commands.train import strict_json

        record = {"validation": {"validated_member": float("inf"), "history": [0.5, float("nan")],
                                 "scores": {"network": {"owa": float("-inf"), "smape": 1.25}}}, "steps": 3}
        strict = strict_json(record)
        json.dumps(strict, allow_nan=False)  # raises on an Infinity or NaN
        self.assertEqual(strict, {"validation": {"validated_member": None, "history": [0.5, None],
                                                 "scores": {"network": {"owa": None, "smape": 1.25}}}, "steps": 3})


@NEEDS_TORCH
class ValidatedFigureTest(TrainTest):
    def test_the_wrote_line_gives_the_networks_figure_and_the_members_spread(self) -> None:
        csv = long_csv(self.dir / "long.csv", [500, 520, 540])
        result = train("--csv", csv, "--long", "unique_id,ds,y", "--out", self.dir / "net.bin", "--holdout", "24",
                       "--horizon", "24", "--ensemble", "3", *TINY)
        self.assertEqual(result.returncode, 0, result.stderr)
        wrote = re.search(r"validated ([\d.]+) \(owa; members ([\d.]+) to ([\d.]+)\)$", result.stdout, re.M)
        self.assertIsNotNone(wrote, result.stdout)
        network, low, high = map(float, wrote.groups())
        self.assertAlmostEqual(network, table_row(result.stdout, "network")[2], delta=5e-4)
        bests = [float(v) for v in re.findall(r"^member \d: step 3/3 .* best ([\d.]+)@", result.stdout, re.M)]
        self.assertEqual(len(bests), 3)
        self.assertEqual((low, high), (min(bests), max(bests)))

    def test_the_network_is_judged_as_the_engine_combines_its_members(self) -> None:
        import torch

        from morv_patchtst.training import planned_run
        from morv_patchtst.training.loop import training_data
        from morv_patchtst.training.model import PatchTST, canonical_block

        series = holdout_set([(f"S{i}", wavy(500, 1, seed=i)[:, 0] + 100, 24) for i in range(2)], RowRule(24, 24))
        data = training_data(series, "mse", 24)
        blocks = []
        for seed in (1, 2, 3):
            torch.manual_seed(seed)
            blocks.append(canonical_block(PatchTST()))
        combined = network_file.combine(planned_run.member_forecasts(blocks, data, data.val_starts))
        got = planned_run.forecasts_of(planned_run.MembersMean(blocks), data, data.val_starts)
        np.testing.assert_array_equal(got, combined)
