// Setup of a computing thread's heap before its first forward pass.
#pragma once

#include <cstddef>

#include "dims.hpp"

namespace morv::patchtst {

// What a forward pass's chain takes from the heap at its peak: its values, and
// 64 KiB of room for the allocator's headers and the thread's own small blocks.
inline constexpr std::size_t CHAIN_HEAP_BYTES = CHAIN_VALUES * sizeof(float) + (64 << 10);

// Allocates CHAIN_HEAP_BYTES on the calling thread, writes one byte in each page
// and frees it all. Under the driver's allocator settings (blocks below 32 MB come
// from the heap, and freed memory is not trimmed below 1 GB) those pages stay
// mapped in the thread's arena, so its first window's buffers fault in no page,
// as no later window's do. Where the block cannot be had it does nothing: the
// windows then fault their pages in as they come, and the run goes on.
void prepare_thread_heap();

// For a process whose allocator keeps glibc's own dynamic thresholds (a host such
// as Python's, which the driver's settings do not reach): allocates and frees one
// block of CHAIN_HEAP_BYTES without touching it. Freeing a block that came from
// mmap raises glibc's mmap threshold to its size and the trim threshold to twice
// that, for the whole process and for good, so that a pass's buffers then come
// from the heap and stay mapped between passes instead of going back to the
// system after every window. Where the thresholds are already higher, or fixed by
// mallopt, nothing changes.
void keep_pass_buffers_mapped();

}  // namespace morv::patchtst
