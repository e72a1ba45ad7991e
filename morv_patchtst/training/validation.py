"""Windows cut from the series as tensors, their scaled errors, and the validation measure
that chooses the epoch kept.

Imported once torch is known to be there.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
import torch

from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN

if TYPE_CHECKING:
    from morv_patchtst.training.model import PatchTST


@dataclass(frozen=True)
class TrainingData:
    """Every part's rows in one tensor, what standardises their errors, and the windows of the run.

    Windows are named by their first row in values, so one array of starts orders the windows
    of every part; a wide table is one part, at row 0, so its starts are its own rows.
    """
    values: torch.Tensor  # [rows of all parts][k]
    inv_scale: torch.Tensor  # [parts][k]; 1 for a column that does not vary, which keep leaves out
    part_starts: np.ndarray  # [parts] the first row of each part in values
    train_starts: np.ndarray
    val_starts: np.ndarray
    keep: torch.Tensor | None  # the columns scored (a wide table's that vary); None: all
    horizon: int = PRED_LEN  # the forecast steps trained and judged
    squared: bool = True  # the validation judges the squared errors, else the absolute ones

    def scale_of(self, starts: np.ndarray) -> torch.Tensor:
        """What multiplies the errors of the windows at starts: [k] for one part, else [windows][1][k]."""
        if len(self.part_starts) == 1:
            return self.inv_scale[0]
        part = np.searchsorted(self.part_starts, starts, side="right") - 1
        return self.inv_scale[torch.from_numpy(part)][:, None, :]

    def errors(self, forecast: torch.Tensor, truth: torch.Tensor, starts: np.ndarray) -> torch.Tensor:
        """The scaled errors of the windows at starts over the horizon, of the columns scored only."""
        err = (forecast[:, :self.horizon] - truth) * self.scale_of(starts)
        return err if self.keep is None else err[..., self.keep]


def windows(values: torch.Tensor, starts: np.ndarray, horizon: int = PRED_LEN) -> tuple[torch.Tensor, torch.Tensor]:
    """The inputs and the rows to forecast of the windows that begin at starts."""
    idx = torch.from_numpy(starts)[:, None] + torch.arange(SEQ_LEN + horizon)[None, :]
    seq = values[idx]
    return seq[:, : SEQ_LEN], seq[:, SEQ_LEN:]


def evaluate(model: PatchTST, data: TrainingData, starts: np.ndarray, batch: int) -> float:
    """The mean squared (or absolute, as data says) scaled error of the model's forecasts of the windows
    at starts."""
    model.eval()
    total, count = 0.0, 0
    with torch.no_grad():
        for i in range(0, len(starts), batch):
            chunk = starts[i:i + batch]
            x, y = windows(data.values, chunk, data.horizon)
            err = data.errors(model(x), y, chunk).double()
            total += float((err ** 2 if data.squared else err.abs()).sum())
            count += err.numel()
    return total / count
