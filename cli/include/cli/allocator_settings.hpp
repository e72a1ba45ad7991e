// The allocator settings a run makes before its first allocation. Freed memory
// stays in the heap and large buffers come from it, so that each window's forward
// pass reuses the pages of the one before instead of faulting in fresh ones.
// Benchmarks of the forward pass make the same settings, to time what a run does.
#pragma once

namespace morv {

void apply_allocator_settings();

}  // namespace morv
