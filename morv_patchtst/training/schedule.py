"""How fast and toward what the network learns: the learning-rate schedules and the losses."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Callable, Protocol

if TYPE_CHECKING:
    import torch

SCHEDULES = ("decay", "onecycle", "cosine")
ONECYCLE_WARMUP = 0.3  # share of the steps spent rising, as in the published schedule
# The loss of a batch from its scaled errors: standardised (divided by the spread of each
# series' train rows), or for mase divided by the series' mean absolute seasonal difference.
LOSSES: dict[str, Callable[[torch.Tensor], torch.Tensor]] = {
    "mse": lambda err: (err ** 2).mean(),
    "mae": lambda err: err.abs().mean(),
    "mase": lambda err: err.abs().mean(),
    "huber": lambda err: (0.5 * err.abs().clamp(max=1) ** 2 + (err.abs() - 1).clamp(min=0)).mean(),
}
# How the errors are scaled for each loss.
SEASONAL_SCALE = ("mase",)
# What judges the validation for each loss: the mean of the squared or of the absolute scaled errors.
SQUARED_JUDGE = ("mse", "huber")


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


def cosine_lr(peak: float, step: int, total: int) -> float:
    """From the peak at the first step down to 0 after the last, along half a cosine."""
    return peak * (1 + math.cos(math.pi * step / total)) / 2


class Rates(Protocol):
    """What a schedule reads of a run's Options."""
    schedule: str
    lr: float
    decay: float
    epochs: int


def rate_at(options: Rates, epoch: int, step: int, epoch_steps: int) -> float:
    """The rate of a step of an epoch under the run's schedule."""
    if options.schedule == "onecycle":
        return onecycle_lr(options.lr, epoch * epoch_steps + step, options.epochs * epoch_steps)
    if options.schedule == "cosine":
        return cosine_lr(options.lr, epoch * epoch_steps + step, options.epochs * epoch_steps)
    return decay_lr(options.lr, options.decay, epoch)
