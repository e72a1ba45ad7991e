"""Training by steps planned for the whole run: members, a holdout and its refit, a time budget.

The steps of a member are laid out before it starts (the cosine and one-cycle schedules need
their count): as many as --epochs passes over the train windows give, fewer where --minutes
cannot hold them at the speed measured on a few trial steps. With a holdout, the first
member is validated ten times along its steps and the best point chosen; then every member
is trained again on every row, with other seeds, for the steps chosen, its schedule laid over
them. Without a refit each member is validated and keeps its own best point.

Imported once torch is known to be there.
"""

from __future__ import annotations

import dataclasses
import sys
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Callable

import numpy as np
import torch

from morv_patchtst.core import network_file
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.progress import StepProgress
from morv_patchtst.training import holdout_scores
from morv_patchtst.training.loop import VALIDATION_BATCH, make_networks, training_data
from morv_patchtst.training.model import PatchTST, canonical_block, load_canonical_block
from morv_patchtst.training.schedule import LOSSES, cosine_lr, decay_lr, onecycle_lr
from morv_patchtst.training.transform import back, read_as
from morv_patchtst.training.validation import TrainingData, evaluate

if TYPE_CHECKING:
    from morv_patchtst.training.init import Init
    from morv_patchtst.training.options import Options
    from morv_patchtst.training.series_set import SeriesSet

VALIDATIONS = 10  # times a validated member is judged along its steps
TRIAL_STEPS = 6  # steps timed before the plan is made; the first two warm up
# Of the time budget, what is kept for validating, writing the file and scoring the baselines.
BUDGET_RESERVE = 0.04


@dataclass
class Member:
    """A trained member: its block at the point kept, the steps to that point, and how it validated."""
    seed: int
    block: np.ndarray
    steps: int
    val: float | None = None
    history: list[tuple[int, float]] = field(default_factory=list)
    cut: bool = False  # stopped by the time budget before its last step


@dataclass(frozen=True)
class Plan:
    """How many steps a member's schedule spans and how many members the time allows."""
    steps: int
    members: int
    seconds_per_step: float


def epoch_steps(options: Options, data: TrainingData) -> int:
    batches = -(-len(data.train_starts) // options.batch)
    return min(batches, options.max_steps) if options.max_steps else batches


def rate(options: Options, step: int, steps: int, per_epoch: int) -> float:
    if options.schedule == "onecycle":
        return onecycle_lr(options.lr, step, max(steps, 2))
    if options.schedule == "cosine":
        return cosine_lr(options.lr, step, steps)
    return decay_lr(options.lr, options.decay, step // per_epoch)


def time_steps(options: Options, data: TrainingData, init: Init | None) -> float:
    """Seconds per step, measured on a throwaway network."""
    networks = make_networks(options, init)
    model = networks.model
    model.train()
    rng = np.random.default_rng(0)
    times = []
    for _ in range(TRIAL_STEPS):
        t0 = time.perf_counter()
        starts = rng.choice(data.train_starts, size=min(options.batch, len(data.train_starts)), replace=False)
        x, y = data.windows(starts)
        loss = LOSSES[options.loss](data.errors(model(x), y, starts))
        networks.opt.zero_grad()
        loss.backward()
        networks.opt.step()
        times.append(time.perf_counter() - t0)
    return float(np.median(times[2:]))


def make_plan(options: Options, data: TrainingData, init: Init | None, seconds_left: float | None) -> Plan:
    """The steps of a member's schedule and the members trained: --epochs' steps, fewer where the
    time left cannot hold every run (the validated one and, with a refit, every member after it)."""
    wanted = options.epochs * epoch_steps(options, data)
    if seconds_left is None:
        return Plan(wanted, options.ensemble, 0.0)
    per_step = time_steps(options, data, init)
    runs = options.ensemble + (1 if options.refit else 0)
    # The reserve is for the validations, writing the file and scoring the holdout.
    affordable = int(seconds_left * (1 - BUDGET_RESERVE) / runs / per_step)
    return Plan(max(1, min(wanted, affordable)), options.ensemble, per_step)


Judge = Callable[[PatchTST], float]


def forecasts_of(model: PatchTST, data: TrainingData, starts: np.ndarray) -> np.ndarray:
    """[windows * k][horizon] the model's forecasts of the windows at starts, in eval mode: window by
    window, each of its series in turn (the order of holdout_scores.origins)."""
    model.eval()
    chunks = []
    with torch.no_grad():
        for i in range(0, len(starts), VALIDATION_BATCH):
            x, _ = data.windows(starts[i:i + VALIDATION_BATCH])
            chunks.append(model(x)[:, :data.horizon].numpy())
    f = np.concatenate(chunks)
    return f.transpose(0, 2, 1).reshape(-1, data.horizon)


def make_judge(options: Options, data: TrainingData, scorer: holdout_scores.Scorer | None,
               transform: str = "none") -> Judge:
    """What judges a member on the validation windows (lower is better): the --judge measure of a
    holdout (of the forecasts of the series), else the mean squared or absolute scaled error of what the
    members read, which the loss is judged by."""
    judge = options.judge
    if judge is None or judge in ("mse", "mae"):
        judged = data if judge is None else dataclasses.replace(data, squared=judge == "mse")
        return lambda model: evaluate(model, judged, judged.val_starts, VALIDATION_BATCH)
    return lambda model: scorer.judged(back(transform, forecasts_of(model, data, data.val_starts)), judge)


def train_member(options: Options, data: TrainingData, init: Init | None, seed: int, steps: int, stop: int,
                 judge: Judge | None, label: str, deadline: float | None = None) -> Member:
    """One member: `stop` steps of a schedule laid over `steps`, on windows in an order of its seed; with
    a judge, judged VALIDATIONS times and the best point kept, else the last. A step that would
    begin past the deadline is not taken: the member is cut there."""
    networks = make_networks(dataclasses.replace(options, seed=seed), init)
    model, opt = networks.model, networks.opt
    per_epoch = epoch_steps(options, data)
    validate = judge is not None
    rng = np.random.default_rng(seed)
    order = np.empty(0, dtype=np.int64)
    # The steps after which the member is judged; progress is shown from one to the next.
    checks = sorted(set(np.linspace(0, stop, VALIDATIONS + 1).astype(int)[1:]) - {0}) if validate else [stop]
    best = Member(seed, canonical_block(model), 0, np.inf if validate else None)
    progress = StepProgress(checks[0], sys.stderr)
    t0 = time.time()
    model.train()
    done = stop
    for step in range(stop):
        if deadline is not None and time.monotonic() > deadline:
            done = step
            break
        lr = rate(options, step, steps, per_epoch)
        for g in opt.param_groups:
            g["lr"] = lr
        if len(order) < options.batch:
            order = np.concatenate([order, rng.permutation(data.train_starts)])
        starts, order = order[:options.batch], order[options.batch:]
        x, y = data.windows(starts)
        loss = LOSSES[options.loss](data.errors(model(x), y, starts))
        opt.zero_grad()
        loss.backward()
        opt.step()
        progress.step(float(loss))
        if validate and step + 1 == checks[0]:
            progress.finish()
            val = judge(model)
            model.train()
            best.history.append((step + 1, val))
            if val < best.val:
                best.block, best.steps, best.val = canonical_block(model), step + 1, val
            print(f"{label}: step {step + 1}/{stop} lr {lr:.2e} val {val:.4f} best {best.val:.4f}@{best.steps} "
                  f"({time.time() - t0:.0f} s)", flush=True)
            checks.pop(0)
            progress = StepProgress(checks[0] - step - 1 if checks else 1, sys.stderr)
    progress.finish()
    if done < stop:
        best.cut = True
        print(f"{label}: cut by --minutes after {done} of {stop} steps", flush=True)
    if validate and best.steps == 0 and done:
        # Cut before its first validation: judged where it stopped.
        best.val = judge(model)
        best.block, best.steps = canonical_block(model), done
    if not validate:
        best.block, best.steps = canonical_block(model), done
        print(f"{label}: {done} steps ({time.time() - t0:.0f} s)", flush=True)
    return best


@dataclass(frozen=True)
class Outcome:
    """What a planned run made: the members, the validated one, the plan it followed, and with a
    holdout the scores of its forecasts of the rows held out."""
    members: list[Member]
    validated: Member
    plan: Plan
    refit: bool
    network_val: float | None = None  # the network's validation (without a refit): its members' mean judged
    scores: list[holdout_scores.Row] | None = None
    scored_forecasts: int = 0
    left_out: tuple[str, ...] = ()  # series not scored: constant over their train rows


def run(options: Options, series: SeriesSet, refit_series: SeriesSet | None, init: Init | None,
        deadline: float | None, transform: str = "none") -> Outcome:
    """Train the members of options.ensemble; with refit_series (every row), the first validated on
    series and all of them trained again on refit_series for the steps it chose. The members read the
    series under `transform`; the holdout is judged on the forecasts of the series."""
    data = training_data(read_as(transform, series), options.loss, options.horizon)
    seconds_left = None if deadline is None else deadline - time.monotonic()
    plan = make_plan(options, data, init, seconds_left)
    passes = plan.steps * options.batch / len(data.train_starts)
    budget = "" if deadline is None else (f", {plan.seconds_per_step * 1000:.0f} ms a step: what "
                                          f"{options.minutes:g} minutes hold")
    runs = f"one validated, then {plan.members} on every row" if refit_series is not None else f"{plan.members}"
    print(f"plan: {plan.steps} steps of {options.batch} windows a member ({passes:.1f} passes over the "
          f"{len(data.train_starts)} train windows{budget}); members: {runs}", flush=True)
    # The origins' histories and Naive2, worked out once for the judge and the scores.
    scorer = None if options.holdout is None else holdout_scores.Scorer(holdout_scores.origins(series, options.horizon))
    judge = make_judge(options, data, scorer, transform)
    started = time.monotonic()
    first = train_member(options, data, init, options.seed, plan.steps, plan.steps, judge, "member 0", deadline)
    # What a step took in fact, its validations included: the trial steps may have been faster.
    seconds_per_step = max(plan.seconds_per_step, (time.monotonic() - started) / max(1, plan.steps))
    if refit_series is None:
        members = [first]
        for i in range(1, plan.members):
            if deadline is not None and time.monotonic() + plan.steps * plan.seconds_per_step > deadline:
                print(f"the time left holds no more members: {len(members)} kept", flush=True)
                break
            members.append(train_member(options, data, init, options.seed + i, plan.steps, plan.steps, judge,
                                        f"member {i}", deadline))
        members = trained(whole(members), options)
        network_val = judge(MembersMean([m.block for m in members]))
        return scored(Outcome(members, first, plan, False, network_val), data, scorer, transform)
    refit_data = training_data(read_as(transform, refit_series), options.loss, options.horizon)
    steps = first.steps
    if deadline is not None:
        steps = refit_steps(first.steps, plan.members, deadline - time.monotonic(), seconds_per_step)
    # The schedule laid over the steps taken, so that every refit member ends where the rate settles.
    fewer = "" if steps == first.steps else f" was {first.steps}; the time left holds {steps} for each member"
    print(f"refit: every row, {steps} steps a member (the best point on the holdout{fewer})", flush=True)
    members = []
    for i in range(plan.members):
        if members and deadline is not None and time.monotonic() + steps * seconds_per_step > deadline:
            print(f"the time left holds no more members: {len(members)} kept", flush=True)
            break
        members.append(train_member(options, refit_data, init, options.seed + i, steps, steps, None,
                                    f"refit {i}", deadline))
    return scored(Outcome(trained(whole(members), options), first, plan, True), data, scorer, transform)


def refit_steps(chosen: int, members: int, seconds_left: float, seconds_per_step: float) -> int:
    """The steps of each refit member: the validated member's best point, or fewer where the time left
    (less its reserve) would not hold every member at the speed the validated member ran at."""
    affordable = int(seconds_left * (1 - BUDGET_RESERVE) / members / seconds_per_step)
    return max(1, min(chosen, affordable))


def scored(outcome: Outcome, data: TrainingData, scorer: holdout_scores.Scorer | None,
           transform: str = "none") -> Outcome:
    """The outcome with the scores of the rows held out: the validated member's forecasts after a refit
    (the members have trained on those rows), else the network's."""
    if scorer is None:
        return outcome
    blocks = [outcome.validated.block] if outcome.refit else [m.block for m in outcome.members]
    # Combined as the engine combines them: the mean of what the members forecast, then back.
    forecasts = back(transform, network_file.combine(member_forecasts(blocks, data, data.val_starts)))
    return dataclasses.replace(outcome, scores=scorer.table({"network": forecasts}),
                               scored_forecasts=len(scorer.found.truths), left_out=scorer.found.left_out)


def whole(members: list[Member]) -> list[Member]:
    """The members that ran all their steps; a member cut short by the budget is left out while another
    is whole (it stopped at a high rate, short of where the schedule settles)."""
    kept = [m for m in members if not m.cut] or members[:1]
    if len(kept) < len(members):
        print(f"{len(members) - len(kept)} member{'s' if len(members) - len(kept) > 1 else ''} cut by --minutes "
              f"left out: {len(kept)} kept", flush=True)
    return kept


def trained(members: list[Member], options: Options) -> list[Member]:
    """The members kept, refused where none took a step: an untrained network is no result."""
    if any(m.steps for m in members):
        return members
    raise ToolError(f"--minutes {options.minutes:g} held no training step of any member (the time went before "
                    "the first: reading the series, planning); nothing written: give more --minutes")


class MembersMean(torch.nn.Module):
    """The network as one model, for judging it as its members are judged: their outputs summed in their
    order in float32 and divided by their count, as network_file.combine and the engine combine them."""

    def __init__(self, blocks: list[np.ndarray]) -> None:
        super().__init__()
        self.members = torch.nn.ModuleList()
        for block in blocks:
            model = PatchTST()
            load_canonical_block(model, block)
            self.members.append(model)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        total = self.members[0](x).clone()
        for member in self.members[1:]:
            total += member(x)
        return total / len(self.members)


def member_forecasts(blocks: list[np.ndarray], data: TrainingData, starts: np.ndarray) -> np.ndarray:
    """[members][windows * k][horizon] each block's forecasts of the windows at starts (forecasts_of)."""
    out = []
    for block in blocks:
        model = PatchTST()
        load_canonical_block(model, block)
        out.append(forecasts_of(model, data, starts))
    return np.stack(out)
