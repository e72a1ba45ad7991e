"""Train a parameter set on series of one's own and write the network it makes.

The CSV is wide (a date column and any number of value columns) or long (--long
ID,DATE,VALUE: many series, each of its own length and end); the network's weights are
shared by every variable, so one network learns from all of them and forecasts any
number. --init starts from a built-in network or a block (fine-tuning).

Two ways to train, each with defaults of its own:

- Split (the default): each series' own split (series.splits): the ETT split for the ETT
  files (train 0:8640, validation 8640:11520, test 11520:14400), else the first 60% trained
  on, the next 20% validated on, the last 20% not read; --test-rows, --split-record or
  --train-rows and --val-rows choose others. Resumable: a checkpoint is written after every
  epoch into --work (by default the folder OUT.work beside --out); running the same command
  again continues from it. The epoch kept is the one with the best validation measure, printed
  beside those of last value and seasonal naive, with a warning when it does not beat both.
  Writes the canonical block.
- Holdout (--holdout N): each series validated on its own last N rows and trained on every
  row before them by each of --ensemble members, each kept at the point that validates best
  (--refit: trained again on every row for those steps), all within --minutes; the holdout is
  scored by sMAPE, MASE and OWA beside seasonal naive and Naive2. Writes a network file
  (members, --horizon, a record). Resumable too: the same command takes the members an interrupted
  run finished and continues the one in progress from its last validation point. --ensemble or
  --minutes without --holdout train the split's rows the same planned way.

    /usr/bin/python3 -m morv_patchtst.train --csv data/ETTh1.csv \\
        --work scratch/etth1 --out scratch/etth1.bin
    /usr/bin/python3 -m morv_patchtst.train --csv hourly.csv --long unique_id,ds,y \\
        --horizon 48 --holdout 48 --minutes 30 --out hourly.net
"""

from __future__ import annotations

import dataclasses
import os
import sys
import time
from typing import TYPE_CHECKING

import numpy as np

from morv_patchtst.core import atomic_write, cli, network_file, optional
from morv_patchtst.core.errors import ToolError
from morv_patchtst.series import short_history
from morv_patchtst.training.checkpoint import checkpoint_path, fresh_state, load_checkpoint, series_record
from morv_patchtst.training.csv_rows import ReadSeries, run_rows
from morv_patchtst.training.init import NO_INIT, Init, block_fault, calendar_warning, read_init
from morv_patchtst.training.options import Options, parse_args
from morv_patchtst.training.series_set import SeriesSet
from morv_patchtst.training.settings import run_settings
from morv_patchtst.training.transform import chosen
from morv_patchtst.training.work_lock import held

if TYPE_CHECKING:
    from morv_patchtst.training.networks import Networks
    from morv_patchtst.training.validation import TrainingData


def set_threads(torch, threads: int) -> None:
    """torch's threads and OpenBLAS's, which starts one per core otherwise."""
    from morv_patchtst.training.blas_threads import limit_blas_threads

    torch.set_num_threads(threads)
    limit_blas_threads(threads)


def make_work(work: str) -> None:
    try:
        os.makedirs(work, exist_ok=True)
    except OSError as e:
        raise ToolError(f"--work {work}: cannot be made: {e.strerror}") from e


def start_or_resume(options: Options, networks: Networks, series: SeriesSet) -> tuple[str, dict]:
    """The checkpoint's path in --work and the training state: the checkpoint's, or a fresh one."""
    ckpt_path = checkpoint_path(options.work)
    settings = run_settings(options)
    made_on = series_record(options.csv, [(p.columns, p.values, p.split.rows_read()) for p in series.parts])
    if not os.path.lexists(ckpt_path):
        return ckpt_path, fresh_state(settings, made_on)
    state = load_checkpoint(ckpt_path, options.work, networks, settings, made_on)
    # state["epoch"] counts the epochs done; they are numbered from 0, as the epoch lines number them.
    print(f"resuming after epoch {state['epoch'] - 1} "
          f"(best val {state['best_val']:.4f} at epoch {state['best_epoch']})")
    return ckpt_path, state


def short_histories(options: Options, series: SeriesSet) -> dict | None:
    """The record of the short histories a run trained on, or None where it drew none."""
    drawn = sum(int((p.split.train_starts < 0).sum()) for p in series.parts)
    if not drawn:
        return None
    return {"rule": short_history.RULE, "min_history": short_history.MIN_HISTORY,
            "short_windows": options.short_windows, "train_windows": drawn}


def warn_of_init_calendar(init: Init | None, read: ReadSeries) -> None:
    """Said, not refused: a network of another calendar may still be a start worth tuning."""
    warning = calendar_warning(init, list(read.calendars))
    if warning is not None:
        print(warning, file=sys.stderr, flush=True)


def refuse_unsound(blocks: list[np.ndarray], what: str) -> None:
    """A network the engine would refuse to run is no result: weights that overflowed (training
    diverged) end the run before anything is written."""
    for i, block in enumerate(blocks):
        fault = block_fault(block)
        if fault is not None:
            name = what if len(blocks) == 1 else f"member {i}"
            raise ToolError(f"{name} is no network the engine runs ({fault}): training diverged; nothing "
                            f"written: a lower --lr may hold it")


def write_block(options: Options, series: SeriesSet, state: dict) -> None:
    """The block of the epoch with the lowest validation MSE: bare, or, where the run drew short histories,
    in a network file whose record says so (and the horizon trained)."""
    block = state["best_block"]
    if block is None:
        raise ToolError("no epoch reached a finite validation MSE; nothing written")
    refuse_unsound([block], "the block kept")
    short = short_histories(options, series)
    if short is None:
        atomic_write.write_all([(options.out, lambda f: f.write(block.astype("<f4").tobytes()))])
    else:
        record = {"trained_by": "morv-train", "horizon": options.horizon, short_history.RECORD_KEY: short}
        network = network_file.Network([block], options.horizon, record)
        atomic_write.write_all([(options.out, lambda f: f.write(network_file.network_bytes(network)))])
    print(f"wrote {options.out}: epoch {state['best_epoch']}, val MSE {state['best_val']:.4f}")


def report_baselines(state: dict, data: TrainingData, series: SeriesSet, what: str) -> None:
    """The kept epoch's validation MSE beside last value's and seasonal naive's, warned on if it loses."""
    from morv_patchtst.training import baselines

    # The series whose errors are scored: those that vary over their train rows.
    scored = sum(int(p.varies.sum()) for p in series.parts)
    rows = baselines.scores(state["best_val"], state["best_epoch"], data, {p.season for p in series.parts}, what)
    baselines.report(rows, len(data.val_starts), int(scored))


def train_planned(options: Options, init: Init | None, started: float) -> int:
    """Members trained by planned steps (planned_run), written as one network file, the validated
    member scored beside the baselines."""
    run = run_rows(options)
    warn_of_init_calendar(init, run.read)
    options, read, series = run.options, run.read, run.series
    refit = run.refit() if options.holdout is not None and options.refit else None
    optional.require("torch")
    import torch

    from morv_patchtst.training import planned_run
    from morv_patchtst.training.planned_checkpoint import PLANNED_SETTINGS, PlannedCheckpoint

    transform, why = chosen(options.transform, series)
    print(f"transform: {transform} ({why})", flush=True)
    set_threads(torch, options.threads)
    deadline = None if options.minutes is None else started + options.minutes * 60
    make_work(options.work)
    # What binds the checkpoint: the settings that shape the run, and the rows it reads.
    settings = (run_settings(options) | {name: getattr(options, name) for name in PLANNED_SETTINGS}
                | {"init": NO_INIT if init is None else init.setting})
    made_on = series_record(options.csv, [(p.columns, p.values, p.split.rows_read()) for p in series.parts])
    checkpoint = PlannedCheckpoint(options.work, settings, made_on)
    with held(options.work):
        outcome = planned_run.run(options, series, refit, init, deadline, transform, checkpoint)
        try:
            refuse_unsound([m.block for m in outcome.members], "the network")
        except ToolError:
            # Resumed, it would diverge again; a lower --lr is another run.
            checkpoint.remove()
            raise
        record = trained_record(options, read, series, outcome, init, transform)
        if outcome.scores is not None:
            record["validation"]["scores"] = {r.method: {"smape": r.smape, "mase": r.mase, "owa": r.owa}
                                              for r in outcome.scores}
        network = network_file.Network([m.block for m in outcome.members], options.horizon, strict_json(record),
                                       transform)
        atomic_write.write_all([(options.out, lambda f: f.write(network_file.network_bytes(network)))])
        # Written: the command run again trains anew.
        checkpoint.remove()
    print(f"wrote {options.out}: {len(outcome.members)} member{'s' if len(outcome.members) > 1 else ''}, "
          f"{outcome.members[0].steps} steps each{', trained on every row' if outcome.refit else ''}, "
          f"horizon {options.horizon}; {validated_words(outcome, options.judge or options.loss)}", flush=True)
    if outcome.scores is not None:
        from morv_patchtst.training import holdout_scores

        holdout_scores.report(outcome.scores, outcome.scored_forecasts,
                              f"the last {options.holdout} rows of each series, forecast by "
                              f"{'the validated member' if outcome.refit else 'the network'}",
                              outcome.left_out)
    return 0


def validated_words(outcome, measure: str) -> str:
    """The validation of what was written: after a refit, the validated member's (the members have trained
    on the rows held out); else the network's, with its members' spread."""
    if outcome.refit:
        return f"validated {outcome.validated.val:.4f} ({measure}) after {outcome.validated.steps} steps"
    vals = [m.val for m in outcome.members]
    spread = f"; members {min(vals):.4f} to {max(vals):.4f}" if len(vals) > 1 else ""
    return f"validated {outcome.network_val:.4f} ({measure}{spread})"


def strict_json(value: object) -> object:
    """value with every float that JSON cannot hold (an infinity, NaN) as None, its null."""
    if isinstance(value, float):
        return value if np.isfinite(value) else None
    if isinstance(value, dict):
        return {k: strict_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [strict_json(v) for v in value]
    return value


TRANSFORM_RECORD = {
    "none": "none: each series' window is normalised inside the network",
    "log": "log: each member reads the natural logarithms of the values (each window normalised inside the "
           "network); the forecast is the exponential of the members' mean",
}


def trained_record(options: Options, read: ReadSeries, series: SeriesSet, outcome, init: Init | None,
                   transform: str = "none") -> dict:
    """What the network file says of its training."""
    short = short_histories(options, series)
    return {
        "trained_by": "morv-train",
        "horizon": options.horizon,
        "members": [{"seed": m.seed, "steps": m.steps} for m in outcome.members],
        "combined_by": "mean",
        "transforms": TRANSFORM_RECORD[transform],
        "series": {"csv": os.path.abspath(options.csv), "count": sum(p.values.shape[1] for p in series.parts),
                   "calendar": read.what, "seasons": sorted({p.season for p in series.parts})},
        "rows": ({"holdout": options.holdout, "refit_on_every_row": outcome.refit} if options.holdout is not None
                 else {"train": list(series.parts[0].split.train_rows), "val": list(series.parts[0].split.val_rows)}),
        "settings": {name: getattr(options, name)
                     for name in ("loss", "batch", "lr", "schedule", "dropout", "weight_decay", "epochs", "minutes",
                                  "seed", "transform")}
                    | {"init": None if init is None else init.setting, "steps_planned": outcome.plan.steps},
        "validation": {"measure": options.judge or options.loss, "validated_member": outcome.validated.val,
                       "history": outcome.validated.history},
    } | ({} if short is None else {short_history.RECORD_KEY: short})


def train(options: Options) -> int:
    """Train, resuming from the checkpoint in options.work if there is one, write the block kept and
    score it beside the baselines."""
    started = time.monotonic()
    init: Init | None = read_init(options.init)
    if options.budgeted:
        return train_planned(options, init, started)
    # The options as given bind the checkpoint: --short-windows auto is resolved for the split alone.
    run = run_rows(options)
    warn_of_init_calendar(init, run.read)
    series, what = run.series, run.read.what
    # The rows chosen and the weights started from are settings of the run: a checkpoint resumes only under the same.
    split = series.parts[0].split
    rows = {} if series.long else {"train_rows": split.train_rows, "val_rows": split.val_rows}
    options = dataclasses.replace(options, **rows, init=NO_INIT if init is None else init.setting)
    # torch takes seconds to import: it is imported once the arguments and the data are
    # known to be good, so a mistyped command fails at once.
    optional.require("torch")
    import torch

    from morv_patchtst.training import loop

    set_threads(torch, options.threads)
    data = loop.training_data(series, options.loss, options.horizon)
    networks = loop.make_networks(options, init)
    make_work(options.work)
    with held(options.work):
        ckpt_path, state = start_or_resume(options, networks, series)
        if init is not None and state["epoch"] == 0:
            print(f"starting from the weights of {init.shown}")
        loop.Trainer(options, networks, data).run(state, ckpt_path)
        write_block(options, series, state)
    report_baselines(state, data, series, what)
    return 0


def main(argv: list[str] | None = None) -> int:
    return train(parse_args(argv, __doc__))


def command() -> None:
    try:
        cli.run(main)
    except KeyboardInterrupt as e:
        # Not a fault: the checkpoint of the last finished epoch (or a planned run's last point) is kept.
        print(f"\ninterrupted; {str(e) or 'the same command resumes after the last finished epoch'}", file=sys.stderr)
        sys.exit(130)


if __name__ == "__main__":
    command()
