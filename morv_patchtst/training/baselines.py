"""The network's validation MSE beside the forecasts a network must beat to be worth running:
repeating the last value, and the seasonal naive forecast (the last season repeated).

Both are scored by the same function as the network, on the same validation windows, the
same columns and the same standardised scale, so the three figures compare directly.
Imported once torch is known to be there.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass

import torch
from torch import nn

from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN
from morv_patchtst.measures import seasonal_rows
from morv_patchtst.training.validation import TrainingData, evaluate

VALIDATION_BATCH = 512


class LastValue(nn.Module):
    """Each window's last value, repeated over the horizon."""

    def forward(self, window: torch.Tensor) -> torch.Tensor:
        return window[:, -1:, :].expand(-1, PRED_LEN, -1)


class SeasonalNaive(nn.Module):
    """Step j (from 1) repeats the value a whole number of seasons back (measures.seasonal_rows)."""

    def __init__(self, season: int):
        super().__init__()
        self.rows = torch.from_numpy(seasonal_rows(SEQ_LEN, PRED_LEN, season))

    def forward(self, window: torch.Tensor) -> torch.Tensor:
        return window[:, self.rows, :]


@dataclass(frozen=True)
class Score:
    """One row of the table: a method, its validation MSE, or None and why it has none."""
    method: str
    mse: float | None
    note: str = ""


def seasonal_score(data: TrainingData, seasons: set[int], what: str) -> Score:
    """The seasonal naive row: scored for one season that fits in the input window, else why not."""
    if len(seasons) > 1:
        shown = ", ".join(map(str, sorted(seasons)))
        return Score("seasonal naive", None, f"not scored: the series have different seasons ({shown})")
    season = next(iter(seasons))
    if season <= 1:
        return Score("seasonal naive", None, f"not scored: no season at the series' calendar ({what})")
    if season >= SEQ_LEN:
        return Score("seasonal naive", None, f"not scored: a season of {season} steps does not fit in the "
                                             f"{SEQ_LEN}-step input window")
    return Score(f"seasonal naive ({season})", evaluate(SeasonalNaive(season), data, data.val_starts,
                                                        VALIDATION_BATCH))


def scores(network_mse: float, best_epoch: int, data: TrainingData, seasons: set[int], what: str) -> list[Score]:
    """The network's row and the baselines' rows; what names the frequency for the season's note."""
    return [Score(f"network (epoch {best_epoch})", network_mse),
            Score("last value", evaluate(LastValue(), data, data.val_starts, VALIDATION_BATCH)),
            seasonal_score(data, seasons, what)]


def report(rows: list[Score], windows: int, series: int) -> None:
    """The table on stdout; a warning on stderr when the network does not beat every baseline scored."""
    print(f"validation MSE (standardised; {windows} windows, {series} series scored):")
    width = max(len(r.method) for r in rows)
    for r in rows:
        figure = f"{r.mse:.4f}" if r.mse is not None else "-"
        print(f"  {r.method:<{width}}  {figure:>8}" + (f"  {r.note}" if r.note else ""))
    network, baselines = rows[0], [r for r in rows[1:] if r.mse is not None]
    beaten = [r for r in baselines if not network.mse < r.mse]
    if beaten:
        shown = ", ".join(f"{r.method} {r.mse:.4f}" for r in beaten)
        print(f"warning: the network does not beat every baseline on the validation windows (network "
              f"{network.mse:.4f}; {shown}): it forecasts these series no better than repeating their past; "
              "try more epochs, other settings or --init, or forecast with the baseline", file=sys.stderr, flush=True)
