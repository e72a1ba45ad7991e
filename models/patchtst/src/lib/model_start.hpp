// Starting a model object: its pool, and the predictor over a window's pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "contract/load_result.hpp"
#include "predictor.hpp"

namespace morv::patchtst {

// A predictor computing each window with `forward`, on the calling thread
// (threads 1) or on a private pool of min(threads, 65535) workers started here;
// ThreadStartFailure when a worker cannot be started. threads >= 1.
LoadResult start_model(std::optional<std::size_t> dataset, WindowForecast forward, std::uint64_t threads);

}  // namespace morv::patchtst
