// Which sanitizer a build is instrumented with: its allocator keeps a heap of its
// own and its frames are larger, which some limits and measurements must allow for.
#pragma once

namespace morv {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool ADDRESS_SANITIZER = true;
#else
inline constexpr bool ADDRESS_SANITIZER = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool THREAD_SANITIZER = true;
#else
inline constexpr bool THREAD_SANITIZER = false;
#endif

// The address or thread sanitizer's allocator serves the heap, not the C library's.
inline constexpr bool SANITIZER_ALLOCATOR = ADDRESS_SANITIZER || THREAD_SANITIZER;

}  // namespace morv
