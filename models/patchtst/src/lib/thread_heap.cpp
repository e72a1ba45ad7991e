#include "thread_heap.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace morv::patchtst {

void prepare_thread_heap() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::unique_ptr<void, decltype(&std::free)> block(std::malloc(CHAIN_HEAP_BYTES), &std::free);
    if (!block) {
        return;  // a speed-up only: the passes allocate what they need themselves
    }
    // One call maps the block's whole pages at once, far cheaper than a fault per
    // page; a kernel without it leaves them to the writes below.
    const auto begin = reinterpret_cast<std::uintptr_t>(block.get());
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + CHAIN_HEAP_BYTES) / page * page;
    static_cast<void>(::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE));
    // Volatile, so that neither the writes nor the block itself are optimised away.
    volatile char* const bytes = static_cast<char*>(block.get());
    for (std::size_t at = 0; at < CHAIN_HEAP_BYTES; at += page) {
        bytes[at] = 0;
    }
}

void keep_pass_buffers_mapped() {
    // Volatile, so that the pair of calls is not optimised away.
    void* volatile block = std::malloc(CHAIN_HEAP_BYTES);
    std::free(block);
}

}  // namespace morv::patchtst
