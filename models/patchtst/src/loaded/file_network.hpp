// A network file as the driver runs it (morv-forecast --params).
#pragma once

#include <string_view>
#include <variant>

#include "contract/network_source.hpp"

namespace morv::patchtst {

// The network of the file at `path`, read as the Python module's
// Forecaster.from_params reads it, or why the file holds none. Its members are
// checked and derived when it is loaded.
std::variant<FileNetwork, FileFault> read_file_network(std::string_view path);

}  // namespace morv::patchtst
