// The programs' global operator new and delete. A failed allocation ends the run
// with the out-of-memory report that FloatVector gives, whatever container made
// it, instead of a std::bad_alloc that nothing catches. Linked into the programs
// only: a host such as Python keeps its own, which raises MemoryError.
//
// The nothrow forms still return null, since what asks for them (a sort's
// temporary buffer) goes on without the memory. Every form is malloc's, so any
// delete frees what any new made.
#include <cstdlib>
#include <new>

#include "support/fatal.hpp"

namespace {

void* allocate(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void* allocate_aligned(std::size_t bytes, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (bytes == 0 ? 1 : bytes) + align - 1;
    if (rounded < bytes) {
        return nullptr;  // no size this large exists
    }
    return std::aligned_alloc(align, rounded / align * align);
}

void* allocate_or_report(std::size_t bytes) {
    void* block = allocate(bytes);
    if (block == nullptr) [[unlikely]] {
        morv::out_of_memory(bytes);
    }
    return block;
}

void* allocate_aligned_or_report(std::size_t bytes, std::align_val_t alignment) {
    void* block = allocate_aligned(bytes, alignment);
    if (block == nullptr) [[unlikely]] {
        morv::out_of_memory(bytes);
    }
    return block;
}

}  // namespace

void* operator new(std::size_t bytes) { return allocate_or_report(bytes); }
void* operator new[](std::size_t bytes) { return allocate_or_report(bytes); }
void* operator new(std::size_t bytes, std::align_val_t alignment) {
    return allocate_aligned_or_report(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
    return allocate_aligned_or_report(bytes, alignment);
}

void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(bytes, alignment);
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
