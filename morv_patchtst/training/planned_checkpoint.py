"""The checkpoint of a planned run: its plan, the members it finished and the one in progress at its
last validation point, bound to its settings and series so that the same command resumes.

Written at every point a member is judged (ten a member) and when a member ends; removed once the
network file is written, so the command run again after that trains anew.
"""

from __future__ import annotations

import contextlib
import os
from dataclasses import dataclass, field

import torch

from morv_patchtst.core.errors import ToolError
from morv_patchtst.training.block_layout import PARAM_COUNT
from morv_patchtst.training.checkpoint import (check_made_like, floats_as_tensors, read_checkpoint,
                                               tensors_as_floats, write_checkpoint)

PLANNED_CHECKPOINT = "planned.pt"
PLAN_FIELDS = 5  # steps, members, seconds a step, seconds a validation, the steps the budget holds
# Options that shape a planned run beside checkpoint.SETTINGS: the plan, the members and what judges them.
PLANNED_SETTINGS = ("holdout", "horizon", "ensemble", "refit", "judge", "minutes", "epochs", "max_steps", "transform")


@dataclass
class Saved:
    """What a planned run has done: its plan (planned_run.Plan's fields), the members finished in the
    order it trains them (with a refit, the validated one first), the refit's steps once chosen, the
    speed the validated member ran at, the seconds earlier sessions took of the budget, and the member
    in progress at its last point (None: none)."""
    plan: tuple
    done: list[dict] = field(default_factory=list)
    refit_steps: int | None = None
    seconds_per_step: float | None = None
    used: float = 0.0
    current: dict | None = None


class PlannedCheckpoint:
    """The checkpoint file in --work, with what binds it to its run."""

    def __init__(self, work: str, settings: dict, series: dict) -> None:
        self.work = work
        self.path = os.path.join(work, PLANNED_CHECKPOINT)
        self.settings = settings
        self.series = series
        self.start_over = f"remove it (or the --work folder {work}) to start over"

    def load(self) -> Saved | None:
        """The run saved, None where there is none; a file that is not one is a ToolError."""
        if not os.path.lexists(self.path):
            return None
        ckpt = read_checkpoint(self.path, self.start_over)
        try:
            state = tensors_as_floats(ckpt)
            saved = Saved(tuple(state["plan"]), state["done"], state["refit_steps"], state["seconds_per_step"],
                          state["used"], state["current"])
            well_formed = (isinstance(state["settings"], dict) and isinstance(state["series"], dict)
                           and len(saved.plan) == PLAN_FIELDS and all(good_member(m) for m in saved.done)
                           and (saved.current is None or good_member(saved.current["best"])))
        except Exception as e:  # any piece missing or of another kind
            raise ToolError(self.not_a_run()) from e
        if not well_formed:
            raise ToolError(self.not_a_run())
        check_made_like(self.path, state, self.settings, self.series, self.start_over)
        return saved

    def not_a_run(self) -> str:
        return f"the checkpoint {self.path} does not hold a planned run of this network; {self.start_over}"

    def save(self, saved: Saved) -> None:
        contents = {"plan": list(saved.plan), "done": saved.done, "refit_steps": saved.refit_steps,
                    "seconds_per_step": saved.seconds_per_step, "used": saved.used, "current": saved.current,
                    "settings": self.settings, "series": self.series}
        write_checkpoint(self.path, floats_as_tensors(contents))

    def remove(self) -> None:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)


def good_member(m: object) -> bool:
    return (isinstance(m, dict) and isinstance(m.get("seed"), int) and isinstance(m.get("steps"), int)
            and isinstance(m.get("block"), torch.Tensor) and m["block"].dtype == torch.float32
            and m["block"].shape == (PARAM_COUNT,) and isinstance(m.get("history"), list))
