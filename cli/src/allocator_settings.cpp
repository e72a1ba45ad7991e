/*
 * Raises glibc's trim threshold to 1 GiB and its mmap threshold to 32 MiB.
 */
#include "cli/allocator_settings.hpp"

#include <malloc.h>

namespace morv {

void apply_allocator_settings() {
    ::mallopt(M_TRIM_THRESHOLD, 0x40000000);
    ::mallopt(M_MMAP_THRESHOLD, 0x2000000);
}

}  // namespace morv
