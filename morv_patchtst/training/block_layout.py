"""The canonical parameter block: the network's sizes and where a block keeps what the engine
checks. Without torch, so that a block is checked before training starts."""

PATCH_LEN, STRIDE, N_PATCHES = 16, 8, 42
D_MODEL, N_HEADS, HEAD_DIM, D_FF, N_LAYERS = 16, 4, 4, 128, 3
ATTN_SCALE = 0.5  # stored in every encoder layer, a constant of the network
PARAM_COUNT = 81923

_LINEAR = D_MODEL * D_MODEL + D_MODEL  # a d_model -> d_model layer: weights and bias
PATCH_END = N_PATCHES * D_MODEL + PATCH_LEN * D_MODEL + D_MODEL  # positional table, patch projection
ATTN_SCALE_AT = 3 * _LINEAR  # within a layer, after q, k and v
LAYER_LEN = (ATTN_SCALE_AT + 1 + _LINEAR + 2 * D_MODEL + (D_MODEL * D_FF + D_FF) + (D_FF * D_MODEL + D_MODEL)
             + 2 * D_MODEL)
# The running statistics close the block, per layer: norm1 mean, norm1 variance, norm2 mean, norm2 variance.
STATS_LEN = 4 * D_MODEL
STATS_AT = PARAM_COUNT - N_LAYERS * STATS_LEN
