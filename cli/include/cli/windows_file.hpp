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

// Creates or truncates the file and writes the batch. Ends the run through fail() on any failure;
// whatever was written before a failure stays.
void write_forecasts(std::string_view path, std::span<const float> forecasts);

}  // namespace morv
