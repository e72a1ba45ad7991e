// The unrolled build's batched product over the 28 (variable, head) pairs:
// result(p, i, j) = sum over m < K of A(p, i, m) * B(p, m, j), in ascending m from +0,
// each product rounded before it is added. A is [28][42][K], B is [28][K][N],
// the result [28][42][N].
#pragma once

#include <cstddef>
#include <span>

#include "patchtst/src/ops/matmul_heads_simple.hpp"
#include "support/float_vector.hpp"

namespace morv::patchtst::ops {

// A 4-row by 8-column register tile when K and N are at least 8 and both operands
// are complete, the simple form otherwise.
FloatVector matmul_heads(std::span<const float> a, std::span<const float> b, std::size_t k, std::size_t n);

}  // namespace morv::patchtst::ops
