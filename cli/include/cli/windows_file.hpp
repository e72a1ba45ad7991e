// The windows file (input) and the forecast file (output): headerless little-endian binary32,
// in memory exactly as on disk.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "support/float_vector.hpp"

namespace morv {

struct WindowBatch {
    FloatVector values;  // n * input_len values, file order
    std::uint64_t n;     // at least 1
};

// Reads the whole file into one buffer of exactly its size. Ends the run through fail() on any
// failure. The descriptor is left open until the process ends.
WindowBatch read_windows(std::string_view path, std::uint64_t input_len);

// As read_windows, but what is not a regular file (a pipe, /dev/stdin) is read to
// its end and then checked, instead of taken at the size it reports (0).
WindowBatch read_windows_to_end(std::string_view path, std::uint64_t input_len);

// Writes the batch as the file's whole content (write_output: a regular file is replaced
// whole or not at all). Ends the run through fail() on any failure.
void write_forecasts(std::string_view path, std::span<const float> forecasts);

}  // namespace morv
