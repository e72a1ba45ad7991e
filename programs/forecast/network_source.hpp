// The network morv-forecast runs: a built-in one by name, or the one of a
// canonical block read at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "contract/predictor.hpp"

namespace morv::forecast {

// The built-in network `name` (case ignored, as the programs take --data) on
// `threads` threads. Ends the run through fail() for an unknown name or a pool
// that cannot start, with the programs' messages.
std::unique_ptr<Predictor> built_in_or_fail(std::string_view name, std::uint64_t threads);

// The network of the block file at `path`, read and checked as the Python
// module's Forecaster.from_params reads it. Ends the run through fail() naming
// the path and the fault when the file cannot be read or is not a sound block.
std::unique_ptr<Predictor> from_block_or_fail(std::string_view path, std::uint64_t threads);

}  // namespace morv::forecast
