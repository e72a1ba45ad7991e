"""Windows cut from the series as tensors, and the validation MSE that chooses the epoch kept.

Imported once torch is known to be there.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import torch

from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN

if TYPE_CHECKING:
    from morv_patchtst.training.model import PatchTST


def windows(values: torch.Tensor, starts: np.ndarray) -> tuple[torch.Tensor, torch.Tensor]:
    """The inputs and the rows to forecast of the windows that begin at starts."""
    idx = torch.from_numpy(starts)[:, None] + torch.arange(SEQ_LEN + PRED_LEN)[None, :]
    seq = values[idx]
    return seq[:, : SEQ_LEN], seq[:, SEQ_LEN:]


def evaluate(model: PatchTST, values: torch.Tensor, starts: np.ndarray, inv_scale: torch.Tensor,
             batch: int) -> float:
    """The mean squared standardised error of the model's forecasts of the windows at starts."""
    model.eval()
    total, count = 0.0, 0
    with torch.no_grad():
        for i in range(0, len(starts), batch):
            x, y = windows(values, starts[i:i + batch])
            err = (model(x) - y) * inv_scale
            total += float((err.double() ** 2).sum())
            count += err.numel()
    return total / count
