// The network morv-forecast runs: a built-in one by name, or the one of a
// network file read at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "contract/predictor.hpp"
#include "patchtst/src/lib/network_file.hpp"

namespace morv::forecast {

// The built-in network `name` (case ignored, as the programs take --data) on
// `threads` threads. Ends the run through fail() for an unknown name or a pool
// that cannot start, with the programs' messages.
std::unique_ptr<Predictor> built_in_or_fail(std::string_view name, std::uint64_t threads);

// The network file at `path`, read as the Python module's Forecaster.from_params
// reads it. Ends the run through fail() naming the path and the fault when the
// file cannot be read or holds no network.
patchtst::NetworkFile network_file_or_fail(std::string_view path);

// The network read from `path` on `threads` threads. Ends the run through
// fail() naming the path and the fault when a member is not a sound block.
std::unique_ptr<Predictor> from_network_or_fail(std::string_view path, const patchtst::NetworkFile& network,
                                                std::uint64_t threads);

}  // namespace morv::forecast
