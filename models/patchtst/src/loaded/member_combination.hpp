// How a network of several members forecasts a value from its members'
// forecasts of it.
#pragma once

#include <span>

namespace morv::patchtst {

// The mean of the members' values: summed in the members' order in single
// precision, then divided by their count. At least one value.
float combine_members(std::span<const float> values);

}  // namespace morv::patchtst
