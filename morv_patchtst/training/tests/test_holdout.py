"""Training many series on their own last rows: the holdout's windows, its refusals, the seasonal
error scale, the plan a time budget makes, and the network file a run writes."""

from __future__ import annotations

import dataclasses
import unittest
from pathlib import Path
from unittest import mock

import numpy as np

from morv_patchtst.core import network_file
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import SEQ_LEN
from morv_patchtst.training.rows import RowRule, holdout_split
from morv_patchtst.training.tests.training_runs import (NEEDS_TORCH, TrainTest, holdout_set, long_set, options,
                                                        snapshot, train, wavy)

try:
    from morv_patchtst import Forecaster  # noqa: F401  (the built module; the tools run without it)
    NO_ENGINE = None
except ImportError as e:
    NO_ENGINE = f"the module is not built: {e}"

# A run that trains a few steps of every member.
TINY = ["--epochs", "1", "--max-steps", "3", "--threads", "1", "--batch", "8"]


def long_csv(path: Path, lengths: list[int], seed: int = 3) -> Path:
    """A long CSV unique_id,ds,y of hourly series S0, S1, ... of these lengths, each ending where it ends."""
    lines = ["unique_id,ds,y"]
    for i, n in enumerate(lengths):
        values = wavy(n, 1, seed + i)[:, 0] + 100
        stamps = np.datetime64("2020-01-01T00:00") + np.arange(n).astype("timedelta64[h]")
        lines += [f"S{i},{str(t)[:16]},{v:.4f}" for t, v in zip(stamps, values)]
    path.write_text("\n".join(lines) + "\n")
    return path


class HoldoutWindowsTest(unittest.TestCase):
    def test_windows_of_a_holdout(self) -> None:
        # (rows, held out, horizon): every validation forecast lies in the rows held out, every train
        # forecast before them, and none is missing.
        for n, held, h in [(500, 48, 48), (500, 60, 48), (400, 13, 1), (800, 96, 96)]:
            with self.subTest(n=n, held=held, h=h):
                split = holdout_split(n, held, h)
                end = n - held
                origins = split.val_starts + SEQ_LEN
                np.testing.assert_array_equal(origins, np.arange(end, n - h + 1))
                train_ends = split.train_starts + SEQ_LEN + h
                np.testing.assert_array_equal(split.train_starts, np.arange(0, end - SEQ_LEN - h + 1))
                self.assertLessEqual(int(train_ends.max()), end)
                self.assertEqual(split.rows_read(), [(0, end), (end - SEQ_LEN, n)])

    def test_holdout_zero_trains_on_every_row(self) -> None:
        split = holdout_split(500, 0, 24)
        self.assertEqual(int(split.train_starts[-1]) + SEQ_LEN + 24, 500)
        self.assertEqual(len(split.val_starts), 0)
        self.assertEqual(split.rows_read(), [(0, 500)])


class HoldoutRefusalTest(unittest.TestCase):
    def test_series_too_short_are_counted_in_one_line(self) -> None:
        series = [(f"S{i}", np.arange(n, dtype=np.float32), 24) for i, n in enumerate([500, 420, 431, 700])]
        with self.assertRaises(ToolError) as caught:
            holdout_set(series, RowRule(48, 48))
        self.assertEqual(str(caught.exception),
                         "2 of 4 series have fewer than 432 rows (336 input + 48 forecast + 48 held out) and give no "
                         "train window (the shortest: S1, 420 rows); --short-windows needed, a shorter --holdout "
                         "or --horizon, or a file "
                         "without them, fixes it")
        self.assertEqual(len(holdout_set(series, RowRule(24, 24)).parts), 4)

    def test_a_split_refused_for_many_series_is_one_line_per_reason(self) -> None:
        series = [(f"S{i}", np.arange(n, dtype=np.float32), 24) for i, n in enumerate([700] * 5 + [900])]
        with self.assertRaises(ToolError) as caught:
            long_set(series, None, None)
        lines = str(caught.exception).splitlines()
        self.assertEqual(len(lines), 3, lines)
        self.assertRegex(lines[1],
                         r"^5 of 6 series: .* \(S0 \(700 rows\), S1 \(700 rows\), S2 \(700 rows\) and 2 more\)$")
        self.assertIn("--holdout N", lines[2])


class ScorerTest(unittest.TestCase):
    def test_the_judged_measure_is_the_tables(self) -> None:
        from morv_patchtst.training import holdout_scores

        series = holdout_set([(f"S{i}", wavy(500, 1, seed=i)[:, 0] + 50, 24) for i in range(3)], RowRule(30, 24))
        found = holdout_scores.origins(series, 24)
        self.assertEqual(len(found.histories), 3 * 7)  # 7 origins a series
        scorer = holdout_scores.Scorer(found)
        last = np.stack([np.repeat(x[-1], 24) for x in found.histories])
        rows = {r.method: r for r in scorer.table({"last value": last})}
        self.assertEqual(rows["Naive2"].owa, 1.0)
        self.assertAlmostEqual(scorer.judged(last, "owa"), rows["last value"].owa)
        self.assertAlmostEqual(scorer.judged(last, "smape"), rows["last value"].smape)
        # By hand for one origin: sMAPE, and MASE over its whole history at lag 24.
        x, y = found.histories[0], found.truths[0]
        one = holdout_scores.Scorer(holdout_scores.Origins([x], y[None], [24]))
        got_smape, got_mase = one.measures(last[:1])
        self.assertAlmostEqual(got_smape, (200 * np.abs(y - x[-1]) / (np.abs(y) + np.abs(x[-1]))).mean())
        self.assertAlmostEqual(got_mase, np.abs(y - x[-1]).mean() / np.abs(x[24:] - x[:-24]).mean())


@NEEDS_TORCH
class ErrorScaleTest(unittest.TestCase):
    def test_seasonal_scale_is_the_mean_absolute_seasonal_difference(self) -> None:
        from morv_patchtst.training.loop import error_scale
        from morv_patchtst.training.series_set import Part

        t = np.arange(600)
        periodic = np.tile(np.sin(2 * np.pi * np.arange(24) / 24), 25).astype(np.float32)  # repeats its season exactly
        trending = (t * 0.5 + periodic).astype(np.float32)
        values = np.stack([trending, periodic], axis=1)
        part = Part("x", ["a", "b"], values, holdout_split(600, 48, 48), 24)
        rows = values[:552].astype(np.float64)
        scale = error_scale(part, seasonal=True).numpy()
        self.assertAlmostEqual(scale[0], np.abs(rows[24:, 0] - rows[:-24, 0]).mean(), places=5)
        # No seasonal difference at all: the one-step one, so its errors stay finite.
        self.assertAlmostEqual(scale[1], np.abs(np.diff(rows[:, 1])).mean(), places=5)
        np.testing.assert_allclose(error_scale(part, seasonal=False).numpy(), rows.std(axis=0), rtol=1e-6)


@NEEDS_TORCH
class PlanTest(unittest.TestCase):
    def test_a_time_budget_shares_its_steps_between_the_runs(self) -> None:
        from morv_patchtst.training import planned_run

        data = mock.Mock(train_starts=np.arange(10_000))
        base = options(Path("/nonexistent"), batch=100, epochs=5, max_steps=0, ensemble=3, refit=True)
        # (seconds left, refit, steps a member) at 0.1 s a step: --epochs gives 500 steps; the budget,
        # less its 4 % reserve, is shared by the validated run and 3 refits, or by 3 validated members.
        cases = [(None, True, 500), (100.0, True, 240), (100.0, False, 320), (100_000.0, True, 500), (0.01, True, 1)]
        for left, refit, steps in cases:
            with self.subTest(left=left, refit=refit):
                opts = dataclasses.replace(base, refit=refit)
                with mock.patch.object(planned_run, "time_steps", return_value=0.1):
                    plan = planned_run.make_plan(opts, data, None, left)
                self.assertEqual((plan.steps, plan.members), (steps, 3))

    def test_the_refit_takes_fewer_steps_where_the_time_left_would_not_hold_every_member(self) -> None:
        from morv_patchtst.training import planned_run

        # (steps chosen, members, seconds left, seconds a step): 3 members at 0.1 s a step in 100 s,
        # less the 4 % reserve, hold 320 steps each.
        cases = [(300, 3, 100.0, 0.1, 300), (500, 3, 100.0, 0.1, 320), (500, 1, 100.0, 0.1, 500),
                 (4172, 3, 1370.0, 0.109, 4022), (50, 3, 0.0, 0.1, 1), (50, 3, -5.0, 0.1, 1)]
        for chosen, members, left, per_step, want in cases:
            with self.subTest(chosen=chosen, members=members, left=left):
                self.assertEqual(planned_run.refit_steps(chosen, members, left, per_step), want)


@NEEDS_TORCH
class ThreadsTest(unittest.TestCase):
    def test_the_runs_threads_bind_openblas_too(self) -> None:
        import subprocess
        import sys

        # A fresh process: OpenBLAS starts a thread per core unless told otherwise.
        code = ("import torch\n"
                "from morv_patchtst.commands.train import set_threads\n"
                "from morv_patchtst.training.blas_threads import blas_threads\n"
                "before = blas_threads()\n"
                "set_threads(torch, 1)\n"
                "print(before, blas_threads(), torch.get_num_threads())\n")
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        before, after, torch_threads = done.stdout.split()
        if before == "None":
            self.skipTest("torch runs on a BLAS other than OpenBLAS here")
        self.assertEqual((after, torch_threads), ("1", "1"))


@NEEDS_TORCH
class BudgetCutTest(unittest.TestCase):
    def test_a_member_past_the_deadline_is_cut_and_left_out_while_another_is_whole(self) -> None:
        import time

        from morv_patchtst.training import planned_run
        from morv_patchtst.training.loop import training_data

        series = holdout_set([("a", wavy(500, 1)[:, 0], 24)], RowRule(24, 24))
        data = training_data(series, "mse", 24)
        opts = options(Path("/nonexistent"), batch=4, max_steps=0, horizon=24)
        cut = planned_run.train_member(opts, data, None, 1, 5, 5, None, "late", deadline=time.monotonic())
        self.assertTrue(cut.cut)
        self.assertEqual(cut.steps, 0)
        whole = planned_run.train_member(opts, data, None, 2, 5, 5, None, "in time")
        self.assertEqual((whole.cut, whole.steps), (False, 5))
        self.assertEqual(planned_run.whole([whole, cut]), [whole])
        self.assertEqual(planned_run.whole([cut]), [cut], "the only member is kept")


@NEEDS_TORCH
class HoldoutRunTest(TrainTest):
    def test_usage_errors(self) -> None:
        csv = long_csv(self.dir / "long.csv", [600, 640])
        base = ["--csv", csv, "--long", "unique_id,ds,y", "--out", self.dir / "net.bin", *TINY]
        cases = [
            (["--holdout", "24", "--train-rows", "0:300"],
             "--holdout validates on each series' last rows; leave out --train-rows"),
            (["--holdout", "24", "--test-rows", "100"], "leave out --test-rows"),
            (["--holdout", "12", "--horizon", "24"], "--holdout 12 holds no forecast of --horizon 24 steps"),
            (["--refit"], "--refit trains again on the rows held out: give --holdout"),
            (["--judge", "owa"], "--judge chooses among the measures of the rows held out: give --holdout"),
            (["--holdout", "24", "--judge", "rmse"], "argument --judge: invalid choice: 'rmse'"),
            (["--holdout", "24", "--horizon", "0"], "argument --horizon: '0': a whole number from 1 to 96"),
            (["--holdout", "24", "--horizon", "97"], "argument --horizon: '97'"),
            (["--holdout", "24", "--ensemble", "0"], "argument --ensemble: '0': a whole number from 1 to 64"),
            (["--holdout", "24", "--ensemble", "65"], "argument --ensemble: '65'"),
            (["--holdout", "0"], "argument --holdout: '0': at least 1"),
            (["--holdout", "24", "--minutes", "0"], "argument --minutes: '0': a finite number above 0"),
            (["--holdout", "24", "--minutes", "nan"], "argument --minutes: 'nan'"),
        ]
        before = snapshot(self.dir)
        for extra, fragment in cases:
            with self.subTest(extra=extra):
                self.assertFailsCleanly(train(*base, *extra), 2, fragment, before)

    def test_a_holdout_run_writes_one_network_of_its_members_and_horizon(self) -> None:
        csv = long_csv(self.dir / "long.csv", [600, 640, 700])
        out = self.dir / "net.bin"
        result = train("--csv", csv, "--long", "unique_id,ds,y", "--out", out, "--holdout", "30",
                       "--horizon", "24", "--ensemble", "2", "--refit", *TINY)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("3 series, each validated on its last 30 rows (90 rows, 21 forecasts of 24 steps)", result.stderr)
        net = network_file.read(str(out))
        self.assertEqual((net.members, net.horizon), (2, 24))
        self.assertFalse(np.array_equal(net.blocks[0], net.blocks[1]), "members of other seeds")
        record = net.record
        self.assertEqual(record["horizon"], 24)
        self.assertEqual([m["steps"] for m in record["members"]], [3, 3])
        self.assertEqual(record["rows"], {"holdout": 30, "refit_on_every_row": True})
        self.assertEqual(record["series"]["count"], 3)
        self.assertEqual(record["series"]["seasons"], [24])
        self.assertEqual(set(record["validation"]["scores"]), {"network", "seasonal naive", "Naive2"})
        self.assertEqual(record["validation"]["scores"]["Naive2"]["owa"], 1.0)
        self.assertEqual(record["validation"]["measure"], "owa")
        self.assertIn("Naive2", result.stdout)
        self.assertRegex(result.stdout, r"wrote .*net\.bin: 2 members, 3 steps each, trained on every row, horizon 24")

    @unittest.skipIf(NO_ENGINE is not None, NO_ENGINE or "")
    def test_the_engine_forecasts_the_median_of_the_members(self) -> None:
        import torch

        import morv_patchtst as mp
        from morv_patchtst.core.agreement import AGREEMENT_TOLERANCE, relative_difference
        from morv_patchtst.training.model import PatchTST, load_canonical_block

        csv = long_csv(self.dir / "long.csv", [600, 640, 700])
        out = self.dir / "net.bin"
        # Members of the values themselves (the logarithms' are test_transform's).
        result = train("--csv", csv, "--long", "unique_id,ds,y", "--out", out, "--holdout", "24", "--horizon", "24",
                       "--ensemble", "3", "--transform", "none", *TINY)
        self.assertEqual(result.returncode, 0, result.stderr)
        x = wavy(SEQ_LEN, 5, seed=9)[None] + 100
        engine = mp.Forecaster.from_params(str(out))
        self.assertEqual((engine.horizon, engine.members), (24, 3))
        got = engine.predict(x)
        self.assertEqual(got.shape, (1, 24, 5))
        members = []
        for block in network_file.read(str(out)).blocks:
            model = PatchTST()
            load_canonical_block(model, block)
            model.eval()
            with torch.no_grad():
                members.append(model(torch.from_numpy(x)).numpy()[:, :24])
        reference = network_file.combine(np.stack(members))
        self.assertLessEqual(relative_difference(got, reference, x).max(), AGREEMENT_TOLERANCE)
        with self.assertRaisesRegex(ValueError, "24"):
            engine.predict(x, 25)

    def test_without_a_refit_each_member_is_validated(self) -> None:
        csv = long_csv(self.dir / "long.csv", [600, 640])
        for given in (["--no-refit"], []):  # the default with --holdout
            with self.subTest(given=given):
                out = self.dir / "net.bin"
                result = train("--csv", csv, "--long", "unique_id,ds,y", "--out", out, "--holdout", "24",
                               "--horizon", "24", "--ensemble", "2", *given, *TINY)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.count("member 1: step"), 3, "validated after each of its 3 steps")
                self.assertNotIn("refit", result.stdout)
                self.assertFalse(network_file.read(str(out)).record["rows"]["refit_on_every_row"])


if __name__ == "__main__":
    unittest.main()
