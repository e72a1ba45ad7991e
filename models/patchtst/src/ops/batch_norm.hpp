// Batch normalisation in inference form over the 16 embedding channels of a
// [..][16][42] layout (channel of element i is (i / 42) mod 16):
// inv[c] = 1 / sqrt(var[c] + EPS), result[i] = ((x[i] - mean[c]) * inv[c]) * weight[c] + bias[c].
#pragma once

#include <span>

#include "dims.hpp"
#include "support/float_vector.hpp"

namespace morv::patchtst::ops {

using Channels = std::span<const float, D_MODEL>;

FloatVector batch_norm(std::span<const float> x, Channels weight, Channels bias, Channels mean, Channels var);

}  // namespace morv::patchtst::ops
