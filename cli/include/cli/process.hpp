// What the process is given around the run: its standard descriptors and signals,
// the allocator's settings and the clock of the timed phase.
#pragma once

#include <ctime>

namespace morv {

// Reopens any of descriptors 0, 1 and 2 that is closed on /dev/null, so that no file the run
// opens takes their place, and ignores SIGPIPE, so that a closed reader shows as an error.
void prepare_process();

// The allocator settings a run makes before its first allocation. Freed memory
// stays in the heap and large buffers come from it, so that each window's forward
// pass reuses the pages of the one before instead of faulting in fresh ones.
// Benchmarks of the forward pass make the same settings, to time what a run does.
void apply_allocator_settings();

// CLOCK_MONOTONIC now.
timespec monotonic_now();

// (seconds + nanoseconds / 1e9) * 1000 of end - start in double precision; 0 when end is earlier.
double elapsed_ms(const timespec& start, const timespec& end);

}  // namespace morv
