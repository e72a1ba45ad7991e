// Softmax of every complete row of 42 values: M = the NaN-ignoring maximum,
// e_j = expf(x_j - M), S = e_0 + ... + e_41 in ascending j, result e_j / S.
// Values after the last complete row are copied unchanged; the input is never modified.
#pragma once

#include <span>

#include "support/float_vector.hpp"

namespace morv::patchtst::ops {

FloatVector softmax_rows(std::span<const float> x);

}  // namespace morv::patchtst::ops
