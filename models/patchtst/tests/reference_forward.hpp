// The network written straight from its maths, one scalar at a time, reading the
// canonical block. Kept apart from the program's forward passes so that they can
// be held to it bit for bit.
#pragma once

#include <span>
#include <vector>

namespace morv::patchtst::testing {

std::vector<float> reference_forward(std::span<const float> block, std::span<const float> window);

}  // namespace morv::patchtst::testing
