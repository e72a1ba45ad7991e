"""The networks of a run: the network trained, the one validated and exported, and the optimiser of the
first. Below both the loop that makes them and the checkpoint that saves and restores them."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import torch

    from morv_patchtst.training.model import PatchTST


@dataclass(frozen=True)
class Networks:
    """The network trained, the one validated and exported, and the optimiser of the first."""
    model: PatchTST
    averaged: PatchTST  # the model itself unless its weights are averaged
    opt: torch.optim.Optimizer

    @property
    def averaging(self) -> bool:
        return self.averaged is not self.model
