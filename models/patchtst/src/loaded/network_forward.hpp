// The forward pass of a network of one or more members, derived at run time:
// what the Python module's Forecaster.from_params and morv-forecast --params run.
#pragma once

#include <span>

#include "predictor.hpp"

namespace morv::patchtst {

// `blocks`: the members' canonical blocks, one after another, at least one.
// One member's pass is its block's (block_forward), bit for bit. Of several,
// each window goes through every member's pass in turn, and each forecast value
// is combine_members of theirs, so the bits do not depend on the thread that
// computes the window. A member the build would refuse throws
// std::invalid_argument naming the fault, and of several the member.
WindowForecast network_forward(std::span<const float> blocks);

}  // namespace morv::patchtst
