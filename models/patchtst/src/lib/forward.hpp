// The forward pass of each dataset, bound to its own derived table. Each program
// links one form: unrolled in morv-patchtst, loop form in morv-patchtst-looped.
#pragma once

#include <span>

#include "support/float_vector.hpp"

namespace morv::patchtst {

// 2352 values [336][7] in, a new vector of 672 values [96][7] out.
FloatVector forward_etth1(std::span<const float> window);
FloatVector forward_etth2(std::span<const float> window);

}  // namespace morv::patchtst
