"""Windows cut from the series as tensors, their scaled errors, and the validation measure
that chooses the epoch kept.

Imported once torch is known to be there.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
import torch

from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN
from morv_patchtst.series import short_history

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
    part_seasons: np.ndarray | None = None  # [parts] the season a short history repeats; None: 1 each

    def windows(self, starts: np.ndarray) -> tuple[torch.Tensor, torch.Tensor]:
        """The inputs and the rows to forecast of the windows at starts, their histories extended where
        they begin before their part (series.short_history's rule)."""
        idx = torch.from_numpy(window_rows(starts, self.part_starts, self.part_seasons, self.horizon))
        seq = self.values[idx]
        return seq[:, : SEQ_LEN], seq[:, SEQ_LEN:]

    def scale_of(self, starts: np.ndarray) -> torch.Tensor:
        """What multiplies the errors of the windows at starts: [k] for one part, else [windows][1][k]."""
        if len(self.part_starts) == 1:
            return self.inv_scale[0]
        part = part_of(starts, self.part_starts)
        return self.inv_scale[torch.from_numpy(part)][:, None, :]

    def errors(self, forecast: torch.Tensor, truth: torch.Tensor, starts: np.ndarray) -> torch.Tensor:
        """The scaled errors of the windows at starts over the horizon, of the columns scored only."""
        err = (forecast[:, :self.horizon] - truth) * self.scale_of(starts)
        return err if self.keep is None else err[..., self.keep]


def part_of(starts: np.ndarray, part_starts: np.ndarray) -> np.ndarray:
    """The part each window forecasts: the one its origin lies in (a short history starts before its part)."""
    return np.searchsorted(part_starts, np.asarray(starts) + SEQ_LEN, side="right") - 1


def window_rows(starts: np.ndarray, part_starts: np.ndarray, part_seasons: np.ndarray | None,
                horizon: int = PRED_LEN) -> np.ndarray:
    """[windows][336 + horizon] the row of values each window reads. A window whose start lies before its
    part's first row has a short history: its input rows are those series.short_history lays out for a
    forecast of that history."""
    starts = np.asarray(starts, dtype=np.int64)
    idx = starts[:, None] + np.arange(SEQ_LEN + horizon, dtype=np.int64)[None, :]
    part = part_of(starts, part_starts)
    first = part_starts[part]
    if not (starts < first).any():
        return idx
    length = starts + SEQ_LEN - first  # rows of history each window has
    season = np.ones_like(length) if part_seasons is None else part_seasons[part]
    for w in np.flatnonzero(starts < first):
        idx[w, :SEQ_LEN] = first[w] + extension_rows(int(length[w]), int(season[w]))
    return idx


# A run's short windows take a few hundred (length, season) pairs over and over: each laid out once.
extension_rows = functools.lru_cache(maxsize=None)(short_history.source_rows)


def evaluate(model: PatchTST, data: TrainingData, starts: np.ndarray, batch: int) -> float:
    """The mean squared (or absolute, as data says) scaled error of the model's forecasts of the windows
    at starts."""
    model.eval()
    total, count = 0.0, 0
    with torch.no_grad():
        for i in range(0, len(starts), batch):
            chunk = starts[i:i + batch]
            x, y = data.windows(chunk)
            err = data.errors(model(x), y, chunk).double()
            total += float((err ** 2 if data.squared else err.abs()).sum())
            count += err.numel()
    return total / count
