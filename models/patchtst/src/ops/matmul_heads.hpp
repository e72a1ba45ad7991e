// Batched product over the 28 (variable, head) pairs:
// result(p, i, j) = sum over m < K of A(p, i, m) * B(p, m, j), in ascending m from +0,
// each product rounded before it is added. A is [28][42][K], B is [28][K][N],
// the result [28][42][N].
#pragma once

#include <cstddef>
#include <span>

#include "support/float_vector.hpp"

namespace morv::patchtst::ops {

// For any operand lengths. Each result element keeps its own running sum, so
// columns and rows are taken several at a time. Short operands are read with
// every index checked, A before its columns and B before its use, and end in
// the out-of-bounds report at the first index past the end.
FloatVector matmul_heads(std::span<const float> a, std::span<const float> b, std::size_t k, std::size_t n);

}  // namespace morv::patchtst::ops
