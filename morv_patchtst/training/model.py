"""The forecast network in PyTorch, as exactly the function that morv-patchtst computes.

Eval mode is the exported function: instance normalisation without learned scale
or shift, end padding by repetition, 42 patches of 16 with stride 8, patch
projection plus a learned positional table, three post-norm encoder layers with
residual attention scores, batch normalisation with running statistics, exact
GELU, a flatten head shared by all variables, de-normalisation. Dropout acts in
training only.

Each variable is normalised, patched and forecast on its own with the same weights,
so a window may hold any number of variables; the block is the same for all.
"""

from __future__ import annotations

import numpy as np
import torch
from torch import nn
from torch.nn import functional as F

from morv_patchtst.core.shapes import PRED_LEN
from morv_patchtst.training.block_layout import (ATTN_SCALE, D_FF, D_MODEL, HEAD_DIM, N_HEADS, N_LAYERS,  # noqa: F401
                                                 N_PATCHES, PARAM_COUNT, PATCH_LEN, STRIDE)

EPS = 1e-5


class EncoderLayer(nn.Module):
    def __init__(self, dropout: float):
        super().__init__()
        self.q = nn.Linear(D_MODEL, D_MODEL)
        self.k = nn.Linear(D_MODEL, D_MODEL)
        self.v = nn.Linear(D_MODEL, D_MODEL)
        self.proj = nn.Linear(D_MODEL, D_MODEL)
        self.norm1 = nn.BatchNorm1d(D_MODEL, eps=EPS)
        self.ff1 = nn.Linear(D_MODEL, D_FF)
        self.ff2 = nn.Linear(D_FF, D_MODEL)
        self.norm2 = nn.BatchNorm1d(D_MODEL, eps=EPS)
        self.drop = nn.Dropout(dropout)

    @staticmethod
    def _channel_norm(norm: nn.BatchNorm1d, x: torch.Tensor) -> torch.Tensor:
        return norm(x.transpose(1, 2)).transpose(1, 2)

    def forward(self, x: torch.Tensor, prev: torch.Tensor | None):
        # x: [series][42][16]; prev: [series][4][42][42] pre-softmax scores of the layer before
        n = x.shape[0]
        q = self.q(x).view(n, N_PATCHES, N_HEADS, HEAD_DIM).transpose(1, 2)
        k = self.k(x).view(n, N_PATCHES, N_HEADS, HEAD_DIM).permute(0, 2, 3, 1)
        v = self.v(x).view(n, N_PATCHES, N_HEADS, HEAD_DIM).transpose(1, 2)
        scores = torch.matmul(q, k) * ATTN_SCALE
        if prev is not None:
            scores = scores + prev
        weights = torch.softmax(scores, dim=-1)
        heads = torch.matmul(weights, v).transpose(1, 2).reshape(n, N_PATCHES, D_MODEL)
        x = self._channel_norm(self.norm1, x + self.drop(self.proj(heads)))
        hidden = self.drop(F.gelu(self.ff1(x)))
        x = self._channel_norm(self.norm2, x + self.drop(self.ff2(hidden)))
        return x, scores


class PatchTST(nn.Module):
    def __init__(self, dropout: float = 0.3, head_dropout: float = 0.0):
        super().__init__()
        self.patch = nn.Linear(PATCH_LEN, D_MODEL)
        self.pos = nn.Parameter(torch.empty(N_PATCHES, D_MODEL).uniform_(-0.02, 0.02))
        self.layers = nn.ModuleList(EncoderLayer(dropout) for _ in range(N_LAYERS))
        self.head = nn.Linear(D_MODEL * N_PATCHES, PRED_LEN)
        self.drop = nn.Dropout(dropout)
        self.head_drop = nn.Dropout(head_dropout)

    def forward(self, window: torch.Tensor) -> torch.Tensor:
        # window: [batch][336][k] -> forecast [batch][96][k], any k
        b, k = window.shape[0], window.shape[2]
        mean = window.mean(dim=1, keepdim=True)
        std = torch.sqrt(window.var(dim=1, keepdim=True, unbiased=False) + EPS)
        z = ((window - mean) / std).transpose(1, 2)  # [b][k][336]
        z = torch.cat([z, z[..., -1:].expand(b, k, STRIDE)], dim=-1)  # [b][k][344]
        patches = z.unfold(-1, PATCH_LEN, STRIDE)  # [b][k][42][16]
        tokens = self.drop(self.patch(patches) + self.pos).reshape(b * k, N_PATCHES, D_MODEL)
        scores = None
        for layer in self.layers:
            tokens, scores = layer(tokens, scores)
        flat = tokens.reshape(b, k, N_PATCHES, D_MODEL).transpose(2, 3).reshape(b, k, -1)
        y = self.head(self.head_drop(flat)).transpose(1, 2)  # [b][96][k]
        return y * std + mean


def canonical_block(model: PatchTST) -> np.ndarray:
    """The parameter set as the 81,923 values of the canonical block."""

    def flat(t: torch.Tensor) -> np.ndarray:
        return t.detach().to(torch.float32).reshape(-1).cpu().numpy()

    parts = [flat(model.pos), flat(model.patch.weight), flat(model.patch.bias)]
    for layer in model.layers:
        parts += [flat(layer.q.weight), flat(layer.q.bias), flat(layer.k.weight), flat(layer.k.bias),
                  flat(layer.v.weight), flat(layer.v.bias), np.array([ATTN_SCALE], dtype=np.float32),
                  flat(layer.proj.weight), flat(layer.proj.bias),
                  flat(layer.norm1.weight), flat(layer.norm1.bias),
                  flat(layer.ff1.weight), flat(layer.ff1.bias), flat(layer.ff2.weight), flat(layer.ff2.bias),
                  flat(layer.norm2.weight), flat(layer.norm2.bias)]
    parts += [flat(model.head.weight), flat(model.head.bias)]
    for layer in model.layers:
        parts += [flat(layer.norm1.running_mean), flat(layer.norm1.running_var),
                  flat(layer.norm2.running_mean), flat(layer.norm2.running_var)]
    block = np.concatenate(parts).astype("<f4")
    assert block.size == PARAM_COUNT, block.size
    return block


def load_canonical_block(model: PatchTST, block: np.ndarray) -> None:
    """Inverse of canonical_block: sets every parameter and running statistic."""
    if block.size != PARAM_COUNT:
        raise ValueError(f"a parameter block holds {PARAM_COUNT} values, not {block.size}")
    pos = 0

    def take(t: torch.Tensor) -> None:
        nonlocal pos
        n = t.numel()
        t.data.copy_(torch.from_numpy(np.array(block[pos:pos + n], dtype=np.float32)).view_as(t))
        pos += n

    take(model.pos), take(model.patch.weight), take(model.patch.bias)
    for layer in model.layers:
        for t in (layer.q.weight, layer.q.bias, layer.k.weight, layer.k.bias, layer.v.weight, layer.v.bias):
            take(t)
        pos += 1  # attn_scale: a constant of the network
        for t in (layer.proj.weight, layer.proj.bias, layer.norm1.weight, layer.norm1.bias,
                  layer.ff1.weight, layer.ff1.bias, layer.ff2.weight, layer.ff2.bias,
                  layer.norm2.weight, layer.norm2.bias):
            take(t)
    take(model.head.weight), take(model.head.bias)
    for layer in model.layers:
        for t in (layer.norm1.running_mean, layer.norm1.running_var,
                  layer.norm2.running_mean, layer.norm2.running_var):
            take(t)
    assert pos == PARAM_COUNT
