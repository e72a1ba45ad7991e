// The loop-form build's one dense-layer kernel, sizes as arguments:
// result(i, j) = (x(i, 0) * W[j][0] + ... + x(i, inner - 1) * W[j][inner - 1]) + bias[j],
// x [rows][inner], W [cols][inner], bias [cols]. Plain scalar code that checks
// every index: x before W at each step, then the bias and the result position.
#pragma once

#include <cstddef>
#include <span>

#include "support/float_vector.hpp"

namespace morv::patchtst::ops {

FloatVector linear(std::span<const float> x, std::span<const float> w, std::span<const float> bias, std::size_t rows,
                   std::size_t inner, std::size_t cols);

}  // namespace morv::patchtst::ops
