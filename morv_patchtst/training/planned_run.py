"""Training by steps planned for the whole run: members, a holdout and its refit, a time budget.

The steps of a member are laid out before it starts (the cosine and one-cycle schedules need
their count): as many as --epochs passes over the train windows give, fewer where --minutes
cannot hold them at the speed measured on a few trial steps. With a holdout, the first
member is validated ten times along its steps and the best point chosen; then every member
is trained again on every row, with other seeds, for the steps chosen, its schedule laid over
them. Without a refit each member is validated and keeps its own best point. The run is saved at
each of those points (planned_checkpoint), so that the same command resumes it.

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
from morv_patchtst.training.checkpoint import load_optimiser
from morv_patchtst.training.loop import VALIDATION_BATCH, make_networks, training_data
from morv_patchtst.training.model import PatchTST, canonical_block, load_canonical_block
from morv_patchtst.training.planned_checkpoint import PlannedCheckpoint, Saved
from morv_patchtst.training.schedule import LOSSES, cosine_lr, decay_lr, onecycle_lr
from morv_patchtst.training.transform import back, read_as
from morv_patchtst.training.validation import TrainingData, evaluate

if TYPE_CHECKING:
    from morv_patchtst.training.init import Init
    from morv_patchtst.training.networks import Networks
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
    seconds_per_validation: float = 0.0  # one judging of a member on the validation windows, as timed
    affordable: int | None = None  # the steps a member the budget would hold; None: no budget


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


def make_plan(options: Options, data: TrainingData, init: Init | None, seconds_left: float | None,
              per_step: float | None = None, per_validation: float = 0.0) -> Plan:
    """The steps of a member's schedule and the members trained: --epochs' steps, fewer where the
    time left cannot hold them in every run (the validated one and, with a refit, every member after
    it) beside the judgings (validations_planned, at per_validation seconds each); fewer members where
    it cannot hold a step of each."""
    wanted = options.epochs * epoch_steps(options, data)
    if seconds_left is None:
        return Plan(wanted, options.ensemble, 0.0)
    if per_step is None:
        per_step = time_steps(options, data, init)
    for members in range(options.ensemble, 0, -1):
        affordable = affordable_steps(options, members, seconds_left, per_step, per_validation)
        if affordable >= 1:
            break
    # Where not one member holds a step, the plan is --ensemble's and the first member is cut by the budget.
    return Plan(max(1, min(wanted, affordable)), members if affordable >= 1 else options.ensemble, per_step,
                per_validation, affordable)


def affordable_steps(options: Options, members: int, seconds_left: float, per_step: float,
                     per_validation: float) -> int:
    """The steps a member the time left holds for `members` members, less the reserve (for writing the
    file and what the timings miss) and the judgings."""
    runs = members + (1 if options.refit else 0)
    validated = 1 if options.refit else members
    budget = seconds_left * (1 - BUDGET_RESERVE) - final_judgings(options, members) * per_validation
    whole = (budget - validated * VALIDATIONS * per_validation) / runs / per_step
    if whole >= VALIDATIONS:
        return int(whole)
    # A member of fewer steps than VALIDATIONS is judged after each step.
    return max(0, int(budget / (runs * per_step + validated * per_validation)))


def final_judgings(options: Options, members: int) -> int:
    """The network's judgings at the end: each member's forecasts, twice without a refit (the network
    judged, then scored), the validated member's once after a refit."""
    return 1 if options.refit else 2 * members


def validations_planned(options: Options, members: int, steps: int) -> int:
    """The judgings of a model on the validation windows a run makes besides its steps: each validated
    member's (VALIDATIONS, or one a step where it takes fewer), and the network's at the end."""
    validated = 1 if options.refit else members
    return validated * min(VALIDATIONS, steps) + final_judgings(options, members)


def validation_seconds(options: Options, judge: Judge, init: Init | None) -> float:
    """Seconds one judging takes, timed on a throwaway network: over many series it is no small part."""
    model = make_networks(options, init).model
    t0 = time.perf_counter()
    judge(model)
    return time.perf_counter() - t0


def plan_line(options: Options, plan: Plan, data: TrainingData, refit: bool, spent: float | None) -> str:
    """The plan in words: the steps, what ends each member (--epochs or the budget), and with a budget
    what it counted."""
    per_epoch, windows = epoch_steps(options, data), len(data.train_starts)
    passes = plan.steps * options.batch / windows
    capped = bool(options.max_steps) and per_epoch == options.max_steps < -(-windows // options.batch)
    epochs = f"--epochs {options.epochs} ({per_epoch} step{'s' if per_epoch > 1 else ''} each"
    epochs += ", --max-steps)" if capped else ")"
    if plan.affordable is None:
        ended = f"ended by {epochs}"
    elif plan.steps == options.epochs * per_epoch:
        ended = f"ended by {epochs}, within --minutes {options.minutes:g}, which would hold {plan.affordable}"
    else:
        ended = (f"ended by --minutes {options.minutes:g}, which holds {plan.steps} of the "
                 f"{options.epochs * per_epoch} steps of {epochs}")
    counted = ""
    if plan.affordable is not None:
        counted = (f"; counted: {plan.seconds_per_step * 1000:.0f} ms a step, "
                   f"{validations_planned(options, plan.members, plan.steps)} "
                   f"validations of {plan.seconds_per_validation * 1000:.0f} ms, a {BUDGET_RESERVE:.0%} reserve"
                   + (f", and {spent:.1f} s spent reading the series and planning" if spent is not None else ""))
    runs = f"one validated, then {plan.members} on every row" if refit else f"{plan.members}"
    if plan.members < options.ensemble:
        runs += f" of the {options.ensemble} asked (the time left holds no more)"
    return (f"plan: {plan.steps} steps of {options.batch} windows a member ({passes:.1f} passes over the "
            f"{windows} train windows); {ended}{counted}; members: {runs}")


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
                 judge: Judge | None, label: str, deadline: float | None = None,
                 point: Callable[[dict], None] | None = None, resumed: dict | None = None) -> Member:
    """One member: `stop` steps of a schedule laid over `steps`, on windows in an order of its seed; with
    a judge, judged VALIDATIONS times and the best point kept, else the last. A step that would
    begin past the deadline is not taken: the member is cut there. At each of those points `point` is
    given what resumes the member there (in_progress), which `resumed` continues from."""
    networks = make_networks(dataclasses.replace(options, seed=seed), init)
    model, opt = networks.model, networks.opt
    per_epoch = epoch_steps(options, data)
    validate = judge is not None
    rng = np.random.default_rng(seed)
    order = np.empty(0, dtype=np.int64)
    # The steps after which the member is judged and may be resumed; progress is shown from one to the next.
    checks = sorted(set(np.linspace(0, stop, VALIDATIONS + 1).astype(int)[1:]) - {0})
    best = Member(seed, canonical_block(model), 0, np.inf if validate else None)
    first = 0
    if resumed is not None:
        first = resumed["step"]
        restore_member(resumed, networks, best)
        order = replayed_order(rng, data.train_starts, options.batch, first)
        checks = [c for c in checks if c > first]
    progress = StepProgress((checks[0] if checks else stop) - first, sys.stderr)
    t0 = time.time()
    model.train()
    done = stop
    for step in range(first, stop):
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
        if step + 1 == checks[0]:
            progress.finish()
            if validate:
                val = judge(model)
                model.train()
                best.history.append((step + 1, val))
                if val < best.val:
                    best.block, best.steps, best.val = canonical_block(model), step + 1, val
                print(f"{label}: step {step + 1}/{stop} lr {lr:.2e} val {val:.4f} best {best.val:.4f}@{best.steps} "
                      f"({time.time() - t0:.0f} s)", flush=True)
            checks.pop(0)
            if point is not None:
                point(in_progress(step + 1, networks, best))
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


def in_progress(step: int, networks: Networks, best: Member) -> dict:
    """What resumes a member after `step` steps: its weights, the optimiser's moments, dropout's random
    state and the best point so far (the order of its windows follows from its seed and the steps)."""
    return {"step": step, "model": networks.model.state_dict(), "opt": networks.opt.state_dict(),
            "rng": torch.get_rng_state(), "best": member_record(best)}


def restore_member(saved: dict, networks: Networks, best: Member) -> None:
    networks.model.load_state_dict(saved["model"])
    load_optimiser(networks.opt, saved["opt"])
    torch.set_rng_state(saved["rng"])
    kept = member_of(saved["best"])
    best.block, best.steps, best.val, best.history = kept.block, kept.steps, kept.val, kept.history


def replayed_order(rng: np.random.Generator, train_starts: np.ndarray, batch: int, steps: int) -> np.ndarray:
    """The windows left in a member's order after `steps` steps, drawn as train_member draws them."""
    order = np.empty(0, dtype=np.int64)
    for _ in range(steps):
        if len(order) < batch:
            order = np.concatenate([order, rng.permutation(train_starts)])
        order = order[batch:]
    return order


def member_record(m: Member) -> dict:
    return {"seed": m.seed, "block": torch.from_numpy(np.array(m.block, dtype=np.float32)), "steps": m.steps,
            "val": None if m.val is None else float(m.val), "history": [list(h) for h in m.history], "cut": m.cut}


def member_of(record: dict) -> Member:
    return Member(record["seed"], record["block"].numpy(), record["steps"], record["val"],
                  [(int(s), float(v)) for s, v in record["history"]], bool(record["cut"]))


class Sessions:
    """A planned run across the sessions the same command resumes it in: the members it has finished and
    the one in progress, saved to the checkpoint at every point and end of a member."""

    def __init__(self, checkpoint: PlannedCheckpoint | None, saved: Saved, labels: list[str]) -> None:
        self.checkpoint = checkpoint
        self.saved = saved
        self.labels = labels  # of the members in the order they are trained
        self.used_before = saved.used
        self.started = time.monotonic()

    def finished(self, job: int) -> Member | None:
        return member_of(self.saved.done[job]) if job < len(self.saved.done) else None

    def resumed(self, job: int) -> dict | None:
        current = self.saved.current
        return current if current is not None and current["job"] == job else None

    def point(self, state: dict) -> None:
        self.saved.current = state | {"job": len(self.saved.done)}
        self.save()

    def finish(self, member: Member) -> None:
        self.saved.done.append(member_record(member))
        self.saved.current = None
        self.save()

    def save(self) -> None:
        if self.checkpoint is not None:
            self.saved.used = self.used_before + time.monotonic() - self.started
            self.checkpoint.save(self.saved)

    def words(self) -> str:
        """What the same command resumes, and what it trains again."""
        done = [self.labels[j] for j in range(len(self.saved.done))]
        parts = [f"{listed(done)} as {'they were' if len(done) > 1 else 'it was'}"] if done else []
        current = self.saved.current
        if current is not None:
            parts.append(f"{self.labels[current['job']]} from its step {current['step']} (the steps after it "
                         "are trained again)")
        elif len(done) < len(self.labels):
            parts.append(f"{self.labels[len(done)]} from step 0")
        else:
            return f"the same command resumes {parts[0]}: nothing is trained again"
        return "the same command resumes " + ", ".join(parts)


def listed(names: list[str]) -> str:
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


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
        deadline: float | None, transform: str = "none", checkpoint: PlannedCheckpoint | None = None) -> Outcome:
    """Train the members of options.ensemble; with refit_series (every row), the first validated on
    series and all of them trained again on refit_series for the steps it chose. The members read the
    series under `transform`; the holdout is judged on the forecasts of the series. With a checkpoint,
    what an earlier session of the run saved is resumed, and what this one does is saved."""
    data = training_data(read_as(transform, series), options.loss, options.horizon)
    # The origins' histories and Naive2, worked out once for the judge and the scores.
    scorer = None if options.holdout is None else holdout_scores.Scorer(holdout_scores.origins(series, options.horizon))
    judge = make_judge(options, data, scorer, transform)
    saved = None if checkpoint is None else checkpoint.load()
    spent = None
    if saved is None:
        if deadline is None:
            plan = make_plan(options, data, init, None)
        else:
            check_time_left(options, deadline)
            per_step, per_validation = time_steps(options, data, init), validation_seconds(options, judge, init)
            spent = options.minutes * 60 - (deadline - time.monotonic())
            plan = make_plan(options, data, init, deadline - time.monotonic(), per_step, per_validation)
        saved = Saved(dataclasses.astuple(plan))
    else:
        plan = Plan(*saved.plan)
        if deadline is not None:  # the budget is the whole run's, earlier sessions included
            deadline -= saved.used
    print(plan_line(options, plan, data, refit_series is not None, spent), flush=True)
    labels = ["member 0", *(f"refit {i}" for i in range(plan.members))] if refit_series is not None else \
        [f"member {i}" for i in range(plan.members)]
    sessions = Sessions(checkpoint, saved, labels)
    if saved.done or saved.current is not None:
        print(f"resuming: {sessions.words().removeprefix('the same command resumes ')}", flush=True)
    try:
        return run_members(options, data, refit_series, init, deadline, transform, plan, sessions, scorer, judge)
    except KeyboardInterrupt:
        raise KeyboardInterrupt(sessions.words()) from None
    except NothingTrained:
        if checkpoint is not None:  # nothing to resume
            checkpoint.remove()
        raise


def check_time_left(options: Options, deadline: float) -> None:
    left = deadline - time.monotonic()
    if left <= 0:
        raise NothingTrained(f"reading the series and starting up took {options.minutes * 60 - left:.1f} s, more "
                             f"than --minutes {options.minutes:g} holds: no time is left to train; nothing written: "
                             "give more --minutes")


def run_members(options: Options, data: TrainingData, refit_series: SeriesSet | None, init: Init | None,
                deadline: float | None, transform: str, plan: Plan, sessions: Sessions,
                scorer: holdout_scores.Scorer | None, judge: Judge) -> Outcome:
    """run's members, each trained, resumed or taken as an earlier session finished it."""
    def member(job: int, seed: int, steps: int, judged: Judge | None, on: TrainingData) -> Member:
        label = sessions.labels[job]
        kept = sessions.finished(job)
        if kept is not None:
            print(f"{label}: {kept.steps} steps, as an earlier session of the run finished it", flush=True)
            return kept
        trained_member = train_member(options, on, init, seed, steps, steps, judged, label, deadline, sessions.point,
                                      sessions.resumed(job))
        sessions.finish(trained_member)
        return trained_member

    started = time.monotonic()
    first = member(0, options.seed, plan.steps, judge, data)
    # What a step took in fact, its validations included: the trial steps may have been faster.
    if sessions.saved.seconds_per_step is None:
        sessions.saved.seconds_per_step = max(plan.seconds_per_step, (time.monotonic() - started) / max(1, plan.steps))
    seconds_per_step = sessions.saved.seconds_per_step
    if refit_series is None:
        members = [first]
        for i in range(1, plan.members):
            judgings = min(VALIDATIONS, plan.steps) * plan.seconds_per_validation
            member_seconds = plan.steps * plan.seconds_per_step + judgings
            if sessions.finished(i) is None and deadline is not None and time.monotonic() + member_seconds > deadline:
                print(f"the time left holds no more members: {len(members)} kept", flush=True)
                break
            members.append(member(i, options.seed + i, plan.steps, judge, data))
        members = trained(whole(members), options)
        network_val = judge(MembersMean([m.block for m in members]))
        return scored(Outcome(members, first, plan, False, network_val), data, scorer, transform)
    refit_data = training_data(read_as(transform, refit_series), options.loss, options.horizon)
    if sessions.saved.refit_steps is None:
        steps = first.steps
        if deadline is not None:
            steps = refit_steps(first.steps, plan.members, deadline - time.monotonic(), seconds_per_step)
        sessions.saved.refit_steps = steps
        sessions.save()
    steps = sessions.saved.refit_steps
    # The schedule laid over the steps taken, so that every refit member ends where the rate settles.
    fewer = "" if steps == first.steps else f" was {first.steps}; the time left holds {steps} for each member"
    print(f"refit: every row, {steps} steps a member (the best point on the holdout{fewer})", flush=True)
    members = []
    for i in range(plan.members):
        if (members and sessions.finished(i + 1) is None and deadline is not None
                and time.monotonic() + steps * seconds_per_step > deadline):
            print(f"the time left holds no more members: {len(members)} kept", flush=True)
            break
        members.append(member(i + 1, options.seed + i, steps, None, refit_data))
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
    raise NothingTrained(f"--minutes {options.minutes:g} held no training step of any member (the time went "
                         "before the first: reading the series, planning); nothing written: give more --minutes")


class NothingTrained(ToolError):
    """No member took a step: the run ends with nothing written."""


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
