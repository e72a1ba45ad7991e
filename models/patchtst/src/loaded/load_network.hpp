// A network whose table is derived at run time (the Python module): its model
// object. Not part of the two programs, which carry their networks built in.
#pragma once

#include <cstdint>

#include "contract/load_result.hpp"
#include "forward.hpp"
#include "predictor.hpp"

namespace morv::patchtst {

// A model computing each window with `forward`; threads as load. Never
// UnknownDataset; threads 0 is the caller's fault and ends the process.
LoadResult load_network(WindowForecast forward, std::uint64_t threads);

}  // namespace morv::patchtst
