"""Train a parameter set on an ETT-style CSV and write its canonical block.

Resumable: a checkpoint is written after every epoch into --work (by default the
folder OUT.work beside --out); running the same command again continues from it.
The epoch kept is the one with the lowest validation MSE (standardised scale); the
test rows are never read.

Rows: the standard ETT split (train 0:8640, validation 8640:11520, test 11520:14400).
A series of fewer than 14400 rows, given neither --train-rows nor --val-rows, is split
by the same proportions: the first 60% trained on, the next 20% validated on, the
last 20% not read.

    /usr/bin/python3 -m training.train --csv data/ETTh1.csv \\
        --work scratch/etth1 --out scratch/etth1.bin
    /usr/bin/python3 -m training.train --csv mine.csv --out mine.bin
"""

from __future__ import annotations

import argparse
import contextlib
import copy
import dataclasses
import hashlib
import io
import itertools
import math
import os
import sys
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable

import numpy as np

from datatools import ett
from toolcore import atomic_write, checks, cli
from toolcore.arguments import finite_number, positive_int, row_range, whole_number
from toolcore.errors import ToolError
from toolcore.shapes import PRED_LEN, SEQ_LEN
from training.progress import Progress

# torch takes seconds to import: the functions import it once the arguments and the
# data are known to be good, so a mistyped command fails at once.
if TYPE_CHECKING:
    import torch

    from training.model import PatchTST

# Threads past the CPUs only slow training down; tens of thousands make the OpenMP
# runtime fail to start them, and end the process without a word from this tool.
THREADS_PER_CPU = 4
CHECKPOINT = "checkpoint.pt"
SCHEDULES = ("decay", "onecycle")
# The loss of a batch from its standardised errors.
LOSSES: dict[str, Callable[[torch.Tensor], torch.Tensor]] = {
    "mse": lambda err: (err ** 2).mean(),
    "mae": lambda err: err.abs().mean(),
    "huber": lambda err: (0.5 * err.abs().clamp(max=1) ** 2 + (err.abs() - 1).clamp(min=0)).mean(),
}
# What shapes the run: a checkpoint resumes only under the same values (--epochs and
# --patience may change, except that the one-cycle schedule is laid out over --epochs).
SETTINGS = ("batch", "lr", "decay", "schedule", "loss", "weight_decay", "dropout", "seed", "ema",
            "train_rows", "val_rows")
ONECYCLE_WARMUP = 0.3  # share of the steps spent rising, as in the published schedule
# Without --work the checkpoint goes beside the block, so the same command resumes.
WORK_SUFFIX = ".work"
# Rows the standard split spans; a shorter series is split by its proportions.
STANDARD_ROWS = ett.SPLITS["test"][1]


def decay_lr(lr: float, decay: float, epoch: int) -> float:
    return lr * decay ** max(0, epoch - 2)


def onecycle_lr(peak: float, step: int, total: int) -> float:
    """The one-cycle rate at a step (torch's OneCycleLR with cosine annealing and its default factors)."""
    start, end = peak / 25, peak / 25 / 1e4
    turn = ONECYCLE_WARMUP * total - 1
    if step <= turn:
        low, high, pct = start, peak, step / turn
    else:
        low, high, pct = peak, end, (step - turn) / (total - 1 - turn)
    return high + (low - high) / 2 * (math.cos(math.pi * pct) + 1)


def usable_cpus() -> int:
    """The CPUs this process may run on (a Slurm task or taskset may give it fewer than the machine has)."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def check_out(path: str, csv: str, work: str) -> None:
    """The block is written only after training: a path it cannot go to must fail now."""
    if not path:
        raise ToolError("--out: the path is empty")
    if os.path.isdir(path) or path.endswith(os.sep):
        raise ToolError(f"--out {path}: names a folder; give the path of the file to write")
    folder = os.path.dirname(os.path.abspath(path))
    # A folder still to be made is fine if it is the --work folder, made before training.
    if os.path.realpath(folder) != os.path.realpath(work):
        if not os.path.lexists(folder):
            raise ToolError(f"--out {path}: the folder {folder} does not exist")
        if not os.path.isdir(folder):
            raise ToolError(f"--out {path}: {folder} is not a folder")
        if not os.access(folder, os.W_OK | os.X_OK):
            raise ToolError(f"--out {path}: cannot write in the folder {folder}")
    target = os.path.realpath(path)
    for other, name in ((csv, "--csv"), (os.path.join(work, CHECKPOINT), "the checkpoint")):
        if target == os.path.realpath(other):
            raise ToolError(f"--out {path}: is {name}; give another path")


def check_work(path: str, default: bool = False) -> None:
    """--work is an existing folder or one that os.makedirs can make (made after the data is read)."""
    if not path:
        raise ToolError("--work: the path is empty")
    # A folder the user did not name is said to be the default, and how to choose another.
    name = f"--work {path}" + (f" (the default, --out with {WORK_SUFFIX}; give --work to choose another)"
                               if default else "")
    if os.path.lexists(path):
        if not os.path.isdir(path):
            raise ToolError(f"{name}: is not a folder")
        if not os.access(path, os.W_OK | os.X_OK):
            raise ToolError(f"{name}: cannot write in this folder")
        return
    parent = os.path.dirname(os.path.abspath(path))
    while not os.path.lexists(parent):
        parent = os.path.dirname(parent)
    if not os.path.isdir(parent):
        raise ToolError(f"{name}: cannot be made, {parent} is not a folder")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise ToolError(f"{name}: cannot be made, cannot write in {parent}")


def proportional_rows(n_rows: int) -> tuple[tuple[int, int], tuple[int, int]]:
    """Train and validation rows of a series cut at the standard split's proportions (60%, 20%, 20% unread)."""
    train_end = n_rows * ett.SPLITS["train"][1] // STANDARD_ROWS
    val_end = n_rows * ett.SPLITS["val"][1] // STANDARD_ROWS
    return (0, train_end), (train_end, val_end)


def train_and_val_starts(n_rows: int, train_rows: tuple[int, int],
                         val_rows: tuple[int, int]) -> tuple[np.ndarray, np.ndarray]:
    """First rows of the train and validation windows; validation rows the series cannot give are a ToolError."""
    try:
        val_starts = ett.choose_windows(n_rows, rows=val_rows).starts
    except ToolError as e:
        raise ToolError(f"--val-rows: {e}") from e
    lo, hi = train_rows
    train_starts = ett.window_starts(n_rows, lo + SEQ_LEN, hi) if lo == 0 else ett.window_starts(n_rows, lo, hi)
    return train_starts, val_starts


def rows_needed_by_proportion() -> int:
    """The shortest series that split by proportion gives one train and one validation window."""
    for n_rows in itertools.count(SEQ_LEN + PRED_LEN):
        try:
            train_starts, val_starts = train_and_val_starts(n_rows, *proportional_rows(n_rows))
        except ToolError:
            continue
        if len(train_starts) and len(val_starts):
            return n_rows
    raise AssertionError("unreachable")


def rows_of(options: Options, n_rows: int) -> tuple[tuple[int, int], tuple[int, int]]:
    """The train and validation rows: as given, the standard split, or the standard proportions of a short series."""
    if options.train_rows is not None or options.val_rows is not None or n_rows >= STANDARD_ROWS:
        return (ett.SPLITS["train"] if options.train_rows is None else options.train_rows,
                ett.SPLITS["val"] if options.val_rows is None else options.val_rows)
    need = rows_needed_by_proportion()
    if n_rows < need:
        raise ToolError(f"too few rows for one train and one validation window: the series has {n_rows} rows, "
                        f"and split by the standard split's proportions needs at least {need}")
    train_rows, val_rows = proportional_rows(n_rows)
    print(f"{n_rows} rows, fewer than the standard split's {STANDARD_ROWS}: split by its proportions, "
          f"train rows {shown(train_rows)}, validation rows {shown(val_rows)}, rows {val_rows[1]}:{n_rows} not read",
          file=sys.stderr, flush=True)
    return train_rows, val_rows


def windows(values: torch.Tensor, starts: np.ndarray) -> tuple[torch.Tensor, torch.Tensor]:
    import torch

    idx = torch.from_numpy(starts)[:, None] + torch.arange(SEQ_LEN + PRED_LEN)[None, :]
    seq = values[idx]
    return seq[:, : SEQ_LEN], seq[:, SEQ_LEN:]


def evaluate(model: PatchTST, values: torch.Tensor, starts: np.ndarray, inv_scale: torch.Tensor,
             batch: int) -> float:
    import torch

    model.eval()
    total, count = 0.0, 0
    with torch.no_grad():
        for i in range(0, len(starts), batch):
            x, y = windows(values, starts[i:i + batch])
            err = (model(x) - y) * inv_scale
            total += float((err.double() ** 2).sum())
            count += err.numel()
    return total / count


@dataclass(frozen=True)
class Options:
    """A checked command line."""
    csv: str
    out: str
    work: str
    epochs: int
    patience: int
    batch: int
    lr: float
    decay: float
    schedule: str
    loss: str
    weight_decay: float
    dropout: float
    seed: int
    threads: int
    ema: float
    max_steps: int
    train_rows: tuple[int, int] | None  # None: chosen from the series' length
    val_rows: tuple[int, int] | None


def parse_args(argv: list[str] | None) -> Options:
    p = argparse.ArgumentParser(prog="python3 -m training.train", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--csv", required=True, help="series CSV: a date column and 7 value columns")
    p.add_argument("--out", required=True, help="where the canonical parameter block is written")
    p.add_argument("--work", help=f"folder for the per-epoch checkpoint (default: --out with {WORK_SUFFIX} added, "
                                  "e.g. mine.bin.work, so the same command resumes)")
    p.add_argument("--epochs", type=positive_int, default=30)
    p.add_argument("--patience", type=positive_int, default=8,
                   help="stop after this many epochs without a better validation MSE")
    p.add_argument("--batch", type=positive_int, default=128)
    p.add_argument("--lr", type=finite_number(0, low_allowed=False), default=2e-4)
    p.add_argument("--decay", type=finite_number(0, low_allowed=False), default=0.85,
                   help="learning-rate factor per epoch after the third (--schedule decay)")
    p.add_argument("--schedule", choices=SCHEDULES, default="decay",
                   help="decay: --lr for three epochs, then times --decay per epoch; onecycle: per step, up from "
                        "--lr/25 to --lr over the first 30%% of --epochs, then down along a cosine")
    p.add_argument("--loss", choices=tuple(LOSSES), default="mse",
                   help="what is minimised on the standardised errors (huber: delta 1); the epoch kept is "
                        "still the one with the lowest validation MSE")
    p.add_argument("--weight-decay", type=finite_number(0, low_allowed=True), default=0.0,
                   help="decoupled weight decay per step, as AdamW (0: plain Adam)")
    p.add_argument("--dropout", type=finite_number(0, 1, low_allowed=True), default=0.3)
    # torch seeds are at most 64 bits; numpy's generator takes no negative seed.
    p.add_argument("--seed", type=whole_number(0, 2**64 - 1), default=2021)
    cpus = usable_cpus()
    too_many = f"; more than {THREADS_PER_CPU} threads per CPU ({cpus} here) only slow training down"
    p.add_argument("--threads", type=whole_number(1, THREADS_PER_CPU * cpus, why_high=too_many), default=2,
                   help=f"torch's threads, at most {THREADS_PER_CPU} per CPU this process may run on")
    p.add_argument("--ema", type=finite_number(0, 1, low_allowed=True), default=0.0,
                   help="keep an exponential moving average of the weights with this decay per step and export it (0: off)")
    p.add_argument("--max-steps", type=whole_number(0, need="a whole number of at least 0 is needed"), default=0,
                   help="stop each epoch after this many batches (smoke runs; 0: no limit)")
    train, val = ett.SPLITS["train"], ett.SPLITS["val"]
    p.add_argument("--train-rows", type=row_range, metavar="A:B",
                   help=f"rows that are trained on (default: {shown(train)}; with neither this nor --val-rows, a "
                        f"series of fewer than {STANDARD_ROWS} rows: its first 60%%)")
    p.add_argument("--val-rows", type=row_range, metavar="A:B",
                   help=f"rows whose forecasts choose the epoch (default: {shown(val)}; with neither this nor "
                        f"--train-rows, a series of fewer than {STANDARD_ROWS} rows: the 20%% after the train rows)")
    args = p.parse_args(argv)
    if args.work is None:
        # The default is made from --out: a bad --out is the fault to report.
        args.work = args.out + WORK_SUFFIX
        check_out(args.out, args.csv, args.work)
        check_work(args.work, default=True)
    else:
        check_work(args.work)
        check_out(args.out, args.csv, args.work)
    return Options(**vars(args))


def run_settings(options: Options) -> dict:
    names = SETTINGS + ("epochs",) if options.schedule == "onecycle" else SETTINGS
    return {name: getattr(options, name) for name in names}


def floats_as_tensors(value: object) -> object:
    """value with every float a 0-d float64 tensor: torch's loader of tensors only reads no floats."""
    import torch

    if isinstance(value, float):
        return torch.tensor(value, dtype=torch.float64)
    if isinstance(value, dict):
        return {k: floats_as_tensors(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(floats_as_tensors(v) for v in value)
    return value


def tensors_as_floats(value: object) -> object:
    """The inverse of floats_as_tensors."""
    import torch

    if isinstance(value, torch.Tensor) and value.dtype == torch.float64 and value.dim() == 0:
        return float(value)
    if isinstance(value, dict):
        return {k: tensors_as_floats(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(tensors_as_floats(v) for v in value)
    return value


def checkpoint(model: PatchTST, averaged: PatchTST, opt: torch.optim.Optimizer, state: dict) -> dict:
    """What is saved after an epoch: tensors in plain dicts, lists and tuples, and whole numbers and text."""
    import torch

    opt_state = opt.state_dict()
    block = state["best_block"]
    return {"model": model.state_dict(), "averaged": averaged.state_dict(),
            "opt": {"state": opt_state["state"], "param_groups": floats_as_tensors(opt_state["param_groups"])},
            "rng": torch.get_rng_state(),  # dropout continues as in an uninterrupted run
            "state": floats_as_tensors(dict(state, best_block=None if block is None else torch.from_numpy(block)))}


def load_optimiser(opt: torch.optim.Optimizer, saved: dict) -> None:
    """Restore the moments of every weight; the optimiser's settings must be the ones this run makes."""
    import torch

    made = opt.state_dict()["param_groups"]
    opt.load_state_dict({"state": saved["state"], "param_groups": tensors_as_floats(saved["param_groups"])})
    params = [p for group in opt.param_groups for p in group["params"]]
    for fresh, group in zip(made, opt.param_groups):
        # The rate is set again before every step.
        if any(group[key] != value for key, value in fresh.items() if key not in ("lr", "params")):
            raise ValueError("optimiser settings differ")
    if len(opt.state) != len(params):
        raise ValueError("moments of other weights")
    for p in params:
        moments = opt.state.get(p)
        if not (isinstance(moments, dict) and set(moments) == {"step", "exp_avg", "exp_avg_sq"}
                and all(isinstance(t, torch.Tensor) for t in moments.values()) and moments["step"].dim() == 0
                and moments["exp_avg"].shape == p.shape and moments["exp_avg_sq"].shape == p.shape):
            raise ValueError("moments out of shape")


def series_record(csv: str, columns: list[str], values: np.ndarray, spans: list[tuple[int, int]]) -> dict:
    """What binds a checkpoint to its series: the CSV, its columns and a digest of the rows the run reads.

    The digest is of the float values, not of the file: the same series under another
    name or written with other digits resumes.
    """
    digest = hashlib.sha256()
    for lo, hi in spans:
        digest.update(f"{lo}:{hi};".encode())
        # Adding zero makes -0.0 the same as 0.0.
        digest.update((np.ascontiguousarray(values[lo:hi], dtype="<f4") + np.float32(0)).tobytes())
    return {"csv": os.path.abspath(csv), "columns": list(columns), "rows": digest.hexdigest()}


def plain_setting(value: object) -> bool:
    return isinstance(value, (int, float, str)) or isinstance(value, tuple) and all(isinstance(v, int) for v in value)


def load_checkpoint(path: str, work: str, model: PatchTST, averaged: PatchTST,
                    opt: torch.optim.Optimizer, ema: bool, settings: dict, series: dict) -> dict:
    """Restore the networks, optimiser and random state; a file that cannot be resumed is a ToolError."""
    import torch
    from training.model import PARAM_COUNT

    start_over = f"remove it (or the --work folder {work}) to start over"
    not_a_state = f"the checkpoint {path} does not hold a training state of this network; {start_over}"
    try:
        # Tensors and plain containers only: a pickle that would run code is refused before it does.
        ckpt = torch.load(path, weights_only=True)
    except OSError as e:
        raise ToolError(f"cannot read the checkpoint {path}: {e.strerror}; {start_over}") from e
    except Exception as e:  # pickle and zip readers raise many kinds for a damaged file
        raise ToolError(f"the checkpoint {path} is damaged and cannot be read; {start_over}") from e
    # Any missing or mismatched piece means the file is not this tool's checkpoint.
    try:
        state = tensors_as_floats(ckpt["state"])
        block = state["best_block"]
        # A checkpoint without its settings resumes under the ones given.
        made_with = state.setdefault("settings", settings)
        # Likewise one without its series: it resumes on the one given, and is bound to it from then on.
        made_on = state.setdefault("series", series)
        if not (isinstance(state["epoch"], int) and state["epoch"] >= 0 and isinstance(state["best_epoch"], int)
                and isinstance(state["best_val"], float) and isinstance(state["history"], list)
                and isinstance(made_with, dict) and all(plain_setting(v) for v in made_with.values())
                and isinstance(made_on, dict) and isinstance(made_on.get("csv"), str)
                and isinstance(made_on.get("rows"), str) and isinstance(made_on.get("columns"), list)
                and all(isinstance(name, str) for name in made_on["columns"])
                and (block is None or isinstance(block, torch.Tensor) and block.dtype == torch.float32
                     and block.shape == (PARAM_COUNT,))):
            raise ValueError("training state out of shape")
    except Exception as e:
        raise ToolError(not_a_state) from e
    for name, value in settings.items():
        if made_with.get(name, value) != value:
            option = "--" + name.replace("_", "-")
            raise ToolError(f"the checkpoint {path} was made with {option} {shown(made_with[name])}, "
                            f"not {shown(value)}; give those settings, or {start_over}")
    if made_on["columns"] != series["columns"]:
        raise ToolError(f"the checkpoint {path} was made on the series {made_on['csv']} (columns "
                        f"{', '.join(made_on['columns'])}), not on --csv {series['csv']} (columns "
                        f"{', '.join(series['columns'])}); give that series, or {start_over}")
    if made_on["rows"] != series["rows"]:
        raise ToolError(f"the checkpoint {path} was made on the series {made_on['csv']}, not on --csv {series['csv']}: "
                        f"the values of the rows trained and validated on differ; give that series, or {start_over}")
    try:
        model.load_state_dict(ckpt["model"])
        if ema:
            averaged.load_state_dict(ckpt["averaged"])
        load_optimiser(opt, ckpt["opt"])
        torch.set_rng_state(ckpt["rng"])
    except Exception as e:
        raise ToolError(not_a_state) from e
    if block is not None:
        state["best_block"] = block.numpy()
    return state


def write_checkpoint(path: str, ckpt: dict) -> None:
    """Write through a temporary file and a rename: a failed write leaves the last checkpoint as it was."""
    import torch

    # torch's file writer aborts the process when a write fails (a full disk): it writes
    # into memory, and the file is written here, where a failure is an OSError.
    data = io.BytesIO()
    torch.save(ckpt, data)
    tmp = path + ".tmp"
    try:
        with open(tmp, "wb") as f:
            f.write(data.getbuffer())
        os.replace(tmp, path)
    except OSError as e:
        with contextlib.suppress(OSError):  # nothing to remove if it could not be made, or is a folder
            os.unlink(tmp)
        raise ToolError(f"cannot write the checkpoint {path}: {e.strerror}") from e


def shown(value: object) -> str:
    return f"{value[0]}:{value[1]}" if isinstance(value, tuple) else str(value)


def train(options: Options) -> int:
    """Train, resuming from the checkpoint in options.work if there is one, and write the block kept."""
    series = ett.read_series(options.csv)
    n_rows = len(series.values)
    train_rows, val_rows = rows_of(options, n_rows)
    # The rows chosen are settings of the run: a checkpoint resumes only under the same.
    options = dataclasses.replace(options, train_rows=train_rows, val_rows=val_rows)
    # Rows past the end of the series are refused as the data tools refuse them, not left out.
    ett.train_scale(series.values, train_rows)
    train_starts, val_starts = train_and_val_starts(n_rows, train_rows, val_rows)
    lo, hi = train_rows
    if len(train_starts) == 0 or len(val_starts) == 0:
        raise ToolError("too few rows for one train and one validation window")
    try:
        import torch
    except ImportError:
        print("error: training needs PyTorch (Debian: apt-get install python3-torch)", file=sys.stderr)
        return 1
    from training.model import PatchTST, canonical_block

    torch.set_num_threads(options.threads)
    values = torch.from_numpy(series.values)
    spread = values[lo:hi].double().std(dim=0, unbiased=False)
    flat = checks.flat_columns(series.columns, spread.tolist())
    if flat:
        # The loss is scaled by 1 / spread: a constant column would make it infinite.
        raise ToolError(f"train rows {lo}:{hi}: column {', '.join(flat)} does not vary")
    inv_scale = (1.0 / spread).float()

    torch.manual_seed(options.seed)
    model = PatchTST(dropout=options.dropout)
    if options.weight_decay:
        opt = torch.optim.AdamW(model.parameters(), lr=options.lr, weight_decay=options.weight_decay)
    else:
        opt = torch.optim.Adam(model.parameters(), lr=options.lr)
    # The averaged network is the one validated and exported; running statistics are averaged too.
    averaged = copy.deepcopy(model) if options.ema else model
    try:
        os.makedirs(options.work, exist_ok=True)
    except OSError as e:
        raise ToolError(f"--work {options.work}: cannot be made: {e.strerror}") from e
    ckpt_path = os.path.join(options.work, CHECKPOINT)
    settings = run_settings(options)
    # Every row read: the train rows with the inputs of their first windows, and the validation windows.
    spans = [(int(train_starts[0]), hi), (int(val_starts[0]), int(val_starts[-1]) + SEQ_LEN + PRED_LEN)]
    series_made_on = series_record(options.csv, series.columns, series.values, spans)
    state = {"epoch": 0, "best_val": math.inf, "best_epoch": -1, "best_block": None, "history": [],
             "settings": settings, "series": series_made_on}
    if os.path.lexists(ckpt_path):
        state = load_checkpoint(ckpt_path, options.work, model, averaged, opt, bool(options.ema), settings,
                                series_made_on)
        print(f"resuming after epoch {state['epoch']} (best val {state['best_val']:.4f} at epoch {state['best_epoch']})")

    while state["epoch"] < options.epochs and state["epoch"] - state["best_epoch"] <= options.patience:
        epoch = state["epoch"]
        model.train()
        order = np.random.default_rng(options.seed + epoch).permutation(train_starts)
        t0 = time.time()
        steps, loss_sum = 0, 0.0
        batches = -(-len(order) // options.batch)
        epoch_steps = min(batches, options.max_steps) if options.max_steps else batches
        progress = Progress(epoch_steps, sys.stderr)
        lr = decay_lr(options.lr, options.decay, epoch)
        for i in range(0, len(order), options.batch):
            if options.schedule == "onecycle":
                lr = onecycle_lr(options.lr, epoch * epoch_steps + steps, options.epochs * epoch_steps)
            for g in opt.param_groups:
                g["lr"] = lr
            x, y = windows(values, order[i:i + options.batch])
            loss = LOSSES[options.loss]((model(x) - y) * inv_scale)
            opt.zero_grad()
            loss.backward()
            opt.step()
            if options.ema:
                with torch.no_grad():
                    for a, m in zip(averaged.state_dict().values(), model.state_dict().values()):
                        if a.dtype.is_floating_point:
                            a.mul_(options.ema).add_(m, alpha=1.0 - options.ema)
                        else:
                            a.copy_(m)
            steps += 1
            loss_value = float(loss)
            loss_sum += loss_value
            progress.step(loss_value)
            if options.max_steps and steps >= options.max_steps:
                break
        progress.finish()
        val = evaluate(averaged, values, val_starts, inv_scale, 512)
        state["epoch"] = epoch + 1
        state["history"].append((epoch, lr, loss_sum / steps, val))
        if val < state["best_val"]:
            state.update(best_val=val, best_epoch=epoch, best_block=canonical_block(averaged))
        print(f"epoch {epoch}: lr {lr:.2e} train {loss_sum / steps:.4f} val {val:.4f} "
              f"best {state['best_val']:.4f}@{state['best_epoch']} ({time.time() - t0:.0f} s)", flush=True)
        write_checkpoint(ckpt_path, checkpoint(model, averaged, opt, state))

    block = state["best_block"]
    if block is None:
        raise ToolError("no epoch reached a finite validation MSE; nothing written")
    atomic_write.write_all([(options.out, lambda f: f.write(block.astype("<f4").tobytes()))])
    print(f"wrote {options.out}: epoch {state['best_epoch']}, val MSE {state['best_val']:.4f}")
    return 0


def main(argv: list[str] | None = None) -> int:
    return train(parse_args(argv))


def run() -> None:
    try:
        cli.run(main)
    except KeyboardInterrupt:
        # Not a fault: the checkpoint of the last finished epoch is kept.
        print("\ninterrupted; the same command resumes after the last finished epoch", file=sys.stderr)
        sys.exit(130)


if __name__ == "__main__":
    run()
