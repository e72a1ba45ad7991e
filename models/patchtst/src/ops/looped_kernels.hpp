// The loop-form build's batched product, softmax and normalisation: the same
// results as the unrolled build's kernels, on operands of fixed length.
#pragma once

#include <cstddef>
#include <span>

#include "models/patchtst/src/lib/dims.hpp"
#include "models/patchtst/src/ops/batch_norm.hpp"
#include "support/float_vector.hpp"

namespace morv::patchtst::ops::looped {

inline constexpr std::size_t HEADS_LEN = N_TOKENS * D_MODEL;           // 4704: [28][K][N] with K * N = 168
inline constexpr std::size_t SCORES_LEN = N_PAIRS * N_PATCHES * N_PATCHES;  // 49,392

// The simple form for every shape; every B index is checked against 4704.
FloatVector matmul_heads(std::span<const float> a, std::span<const float, HEADS_LEN> b, std::size_t k, std::size_t n);

// 1176 rows of 42 in 294 groups of four.
FloatVector softmax_rows(std::span<const float, SCORES_LEN> x);

// [7][16][42], in 588 steps of 8.
FloatVector batch_norm(std::span<const float, HEADS_LEN> x, Channels weight, Channels bias, Channels mean,
                       Channels var);

}  // namespace morv::patchtst::ops::looped
