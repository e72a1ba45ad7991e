// The network of one canonical parameter block, derived at run time: a member
// of a network file's network (network_forward).
#pragma once

#include <span>

#include "predictor.hpp"

namespace morv::patchtst {

// The unrolled form's pass over the table derived from `block`, checked and
// derived as the build derives the programs' tables. The pass owns its table;
// copies of it share one. A block the build would refuse throws
// std::invalid_argument naming the fault.
WindowForecast block_forward(std::span<const float> block);

}  // namespace morv::patchtst
