"""The training loop: the networks a run makes, the epochs, and the steps of each.

Imported once torch is known to be there.
"""

from __future__ import annotations

import copy
import sys
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
import torch

from morv_patchtst.core.progress import StepProgress
from morv_patchtst.training.checkpoint import checkpoint_contents, write_checkpoint
from morv_patchtst.training.model import PatchTST, canonical_block, load_canonical_block
from morv_patchtst.training.networks import Networks
from morv_patchtst.core.shapes import PRED_LEN
from morv_patchtst.measures import mase_scale, seasonal_mae, window_season
from morv_patchtst.training.schedule import LOSSES, SEASONAL_SCALE, SQUARED_JUDGE, rate_at
from morv_patchtst.training.validation import TrainingData, evaluate

if TYPE_CHECKING:
    from morv_patchtst.training.init import Init
    from morv_patchtst.training.options import Options
    from morv_patchtst.training.series_set import Part, SeriesSet

VALIDATION_BATCH = 512


def make_networks(options: Options, init: Init | None = None) -> Networks:
    """The networks of a run: random weights from --seed, or those of the block --init names."""
    torch.manual_seed(options.seed)
    model = PatchTST(dropout=options.dropout)
    if init is not None:
        # Dropout's random state still comes from --seed.
        load_canonical_block(model, init.block)
    if options.weight_decay:
        opt = torch.optim.AdamW(model.parameters(), lr=options.lr, weight_decay=options.weight_decay)
    else:
        opt = torch.optim.Adam(model.parameters(), lr=options.lr)
    # The averaged network is the one validated and exported; running statistics are averaged too.
    averaged = copy.deepcopy(model) if options.ema else model
    return Networks(model, averaged, opt)


def error_scale(part: Part, seasonal: bool) -> torch.Tensor:
    """[k] what each column's errors are divided by: the spread of its train rows, or for a seasonal
    scale the mean absolute difference over its train rows at the season (MASE's; at lag 1 where
    that is 0, for a series that repeats its season exactly)."""
    lo, hi = part.split.train_rows
    if not seasonal:
        return torch.from_numpy(part.values[lo:hi]).double().std(dim=0, unbiased=False)
    rows = part.values[lo:hi].astype(np.float64).T
    scale = np.atleast_1d(mase_scale(rows, part.lag))
    flat = scale == 0
    if flat.any():
        scale[flat] = np.atleast_1d(seasonal_mae(rows[flat], 1))
    return torch.from_numpy(scale)


def training_data(series: SeriesSet, loss: str = "mse", horizon: int = PRED_LEN) -> TrainingData:
    """Every part's rows in one tensor and the scale of each column over its part's train rows,
    which divides the errors; series that do not vary are left out of what is scored."""
    inv_scales, train, val, part_starts = [], [], [], []
    first = 0
    for part in series.parts:
        spread = error_scale(part, loss in SEASONAL_SCALE)
        varies = torch.from_numpy(part.varies)
        # A constant has no scale: 1 keeps its errors finite (an infinite factor would make the
        # gradient NaN even where the error is left out).
        inv_scales.append(torch.where(varies, 1.0 / spread, torch.ones_like(spread)).float())
        part_starts.append(first)
        if varies.any():  # a long series that does not vary gives no windows at all
            train.append(part.split.train_starts + first)
            val.append(part.split.val_starts + first)
        first += len(part.values)
    values = torch.from_numpy(np.concatenate([p.values for p in series.parts]) if len(series.parts) > 1
                              else series.parts[0].values)
    keep = None
    if not series.long and not series.parts[0].varies.all():
        keep = torch.from_numpy(np.flatnonzero(series.parts[0].varies))
    seasons = np.array([window_season(p.season) for p in series.parts], dtype=np.int64)
    return TrainingData(values, torch.stack(inv_scales), np.array(part_starts, dtype=np.int64),
                        np.concatenate(train), np.concatenate(val), keep, horizon, loss in SQUARED_JUDGE, seasons)


def average_into(averaged: PatchTST, model: PatchTST, decay: float) -> None:
    """One step of the moving average of the weights; whole-number state (batch counts) is copied."""
    with torch.no_grad():
        for a, m in zip(averaged.state_dict().values(), model.state_dict().values()):
            if a.dtype.is_floating_point:
                a.mul_(decay).add_(m, alpha=1.0 - decay)
            else:
                a.copy_(m)


@dataclass(frozen=True)
class Trainer:
    options: Options
    networks: Networks
    data: TrainingData

    def learn(self, starts: np.ndarray, lr: float) -> float:
        """One optimiser step on the windows at starts; the batch's loss."""
        model, opt = self.networks.model, self.networks.opt
        for g in opt.param_groups:
            g["lr"] = lr
        x, y = self.data.windows(starts)
        loss = LOSSES[self.options.loss](self.data.errors(model(x), y, starts))
        opt.zero_grad()
        loss.backward()
        opt.step()
        if self.options.ema:
            average_into(self.networks.averaged, model, self.options.ema)
        return float(loss)

    def train_epoch(self, epoch: int) -> tuple[float, float]:
        """The train windows in an order of the epoch's own; the last rate and the mean loss."""
        options = self.options
        self.networks.model.train()
        order = np.random.default_rng(options.seed + epoch).permutation(self.data.train_starts)
        batches = -(-len(order) // options.batch)
        epoch_steps = min(batches, options.max_steps) if options.max_steps else batches
        progress = StepProgress(epoch_steps, sys.stderr)
        loss_sum = 0.0
        for step in range(epoch_steps):
            lr = rate_at(options, epoch, step, epoch_steps)
            loss = self.learn(order[step * options.batch:(step + 1) * options.batch], lr)
            loss_sum += loss
            progress.step(loss)
        progress.finish()
        return lr, loss_sum / epoch_steps

    def run(self, state: dict, ckpt_path: str) -> None:
        """Epochs until --epochs or --patience ends them, each kept in state and the checkpoint."""
        options, averaged = self.options, self.networks.averaged
        while state["epoch"] < options.epochs and state["epoch"] - state["best_epoch"] <= options.patience:
            epoch = state["epoch"]
            t0 = time.time()
            lr, train_loss = self.train_epoch(epoch)
            val = evaluate(averaged, self.data, self.data.val_starts, VALIDATION_BATCH)
            state["epoch"] = epoch + 1
            state["history"].append((epoch, lr, train_loss, val))
            if val < state["best_val"]:
                state.update(best_val=val, best_epoch=epoch, best_block=canonical_block(averaged))
            print(f"epoch {epoch}: lr {lr:.2e} train {train_loss:.4f} val {val:.4f} "
                  f"best {state['best_val']:.4f}@{state['best_epoch']} ({time.time() - t0:.0f} s)", flush=True)
            write_checkpoint(ckpt_path, checkpoint_contents(self.networks, state))
