// How a network of several members forecasts a value from its members'
// forecasts of it.
#pragma once

#include <span>

namespace morv::patchtst {

// The median of the members' values; of an even count the mean of the two
// middle ones, (a + b) / 2 in single precision; NaN where any value is NaN.
// The result depends on the values alone, not on their order: -0 sorts before
// +0. Reorders `values`, of which there is at least one.
float combine_members(std::span<float> values);

}  // namespace morv::patchtst
