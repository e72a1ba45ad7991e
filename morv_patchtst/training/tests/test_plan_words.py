"""The plan of a planned run: what ends each member, in the numbers it will run to, and what a time
budget counts besides the steps (the validations, the time already spent)."""

from __future__ import annotations

import dataclasses
import unittest
from pathlib import Path
from unittest import mock

import numpy as np

from morv_patchtst.training.tests.training_runs import NEEDS_TORCH, options


@NEEDS_TORCH
class PlanWordsTest(unittest.TestCase):
    def test_the_plan_says_what_ends_the_run(self) -> None:
        from morv_patchtst.training.planned_run import Plan, plan_line

        base = options(Path("/nonexistent"), batch=256, epochs=20, max_steps=0, ensemble=3)
        budget = ("; counted: 12 ms a step, 36 validations of 3 ms, a 4% reserve, and 1.5 s spent reading the "
                  "series and planning; members: 3")
        # (train windows, changes, plan, spent, the line after "plan: ")
        cases = [
            (21, {}, Plan(20, 3, 0.0), None,
             "20 steps of 256 windows a member (243.8 passes over the 21 train windows); ended by --epochs 20 "
             "(1 step each); members: 3"),
            (21, {"minutes": 1.0}, Plan(20, 3, 0.012, 0.003, 4000), 1.5,
             "20 steps of 256 windows a member (243.8 passes over the 21 train windows); ended by --epochs 20 "
             "(1 step each), within --minutes 1, which would hold 4000" + budget),
            (155194, {"minutes": 30.0}, Plan(5417, 3, 0.012, 0.003, 5417), 1.5,
             "5417 steps of 256 windows a member (8.9 passes over the 155194 train windows); ended by --minutes 30, "
             "which holds 5417 of the 12140 steps of --epochs 20 (607 steps each)" + budget),
            (900, {"batch": 8, "epochs": 1, "max_steps": 3, "refit": True}, Plan(3, 3, 0.0), None,
             "3 steps of 8 windows a member (0.0 passes over the 900 train windows); ended by --epochs 1 (3 steps "
             "each, --max-steps); members: one validated, then 3 on every row"),
            (155194, {"minutes": 30.0}, Plan(40, 1, 0.012, 0.003, 40), 1.5,
             "40 steps of 256 windows a member (0.1 passes over the 155194 train windows); ended by --minutes 30, "
             "which holds 40 of the 12140 steps of --epochs 20 (607 steps each); counted: 12 ms a step, 12 "
             "validations of 3 ms, a 4% reserve, and 1.5 s spent reading the series and planning; members: 1 of "
             "the 3 asked (the time left holds no more)"),
        ]
        for windows, changes, plan, spent, want in cases:
            with self.subTest(windows=windows, changes=changes):
                data = mock.Mock(train_starts=np.arange(windows))
                opts = dataclasses.replace(base, **changes)
                self.assertEqual(plan_line(opts, plan, data, opts.refit, spent), "plan: " + want)

    def test_the_budget_holds_the_validations_besides_the_steps(self) -> None:
        from morv_patchtst.training import planned_run

        data = mock.Mock(train_starts=np.arange(10_000))
        base = options(Path("/nonexistent"), batch=100, epochs=5, max_steps=0, ensemble=3)
        # (refit, seconds a validation, steps a member, members) at 0.1 s a step in 100 s less the 4 %
        # reserve: with a refit 11 judgings (the validated member's 10, the scoring), shared by 4 runs;
        # without, 36 (10 of each member, the network judged and scored), shared by 3. A member of fewer
        # than 10 steps is judged after each; fewer members where the time holds no step of each.
        cases = [(True, 0.0, 240, 3), (True, 0.5, 226, 3), (False, 0.0, 320, 3), (False, 0.5, 260, 3),
                 (False, 3.0, 8, 3), (False, 20.0, 2, 1)]
        for refit, per_validation, steps, members in cases:
            with self.subTest(refit=refit, per_validation=per_validation):
                opts = dataclasses.replace(base, refit=refit)
                plan = planned_run.make_plan(opts, data, None, 100.0, 0.1, per_validation)
                self.assertEqual((plan.steps, plan.members), (steps, members))
                self.assertEqual(plan.seconds_per_validation, per_validation)
                judged = planned_run.validations_planned(opts, plan.members, plan.steps)
                self.assertLessEqual(plan.steps * 0.1 * (plan.members + refit) + judged * per_validation, 96.0,
                                     "within the budget less its reserve")


if __name__ == "__main__":
    unittest.main()
