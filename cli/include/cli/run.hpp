// The driver: parse, read, load, timed phase, summary, write, exit.
#pragma once

#include <optional>
#include <string_view>

#include "contract/network_source.hpp"

namespace morv {

// The run of `program` over the networks of `source`. A fixed `shape` (the
// series a window holds, the steps a forecast keeps) is the programs' case,
// morv-patchtst's 7 and 96; none is chosen on the command line (--vars K,
// --horizon H), and the source then packs other shapes (for_series) and reads
// network files (read_file). Never returns: ends the process with status 0, 1
// (runtime failure) or 2 (usage).
[[noreturn]] void run(std::string_view program, std::optional<SeriesShape> shape, const NetworkSource& source, int argc,
                      char** argv);

}  // namespace morv
