// The clock of the timed phase.
#pragma once

#include <ctime>

namespace morv {

// CLOCK_MONOTONIC now.
timespec monotonic_now();

// (seconds + nanoseconds / 1e9) * 1000 of end - start in double precision; 0 when end is earlier.
double elapsed_ms(const timespec& start, const timespec& end);

}  // namespace morv
