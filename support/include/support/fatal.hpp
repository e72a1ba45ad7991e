// Fatal internal errors: a broken contract inside the program, never the user's input.
// Each prints one report on standard error and aborts at once, on any thread,
// without unwinding.
#pragma once

#include <cstddef>
#include <source_location>
#include <span>
#include <string_view>

namespace morv {

// "thread 'NAME' panicked at FILE:LINE:COLUMN:\nMESSAGE\n", then abort.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// The report of fatal() with "index out of bounds: the len is L but the index is I".
[[noreturn]] void index_out_of_bounds(std::size_t len, std::size_t index,
                                      std::source_location where = std::source_location::current());

// The report of fatal() with "assertion failed: " and the condition as written.
[[noreturn]] void assertion_failed(std::string_view condition_text,
                                   std::source_location where = std::source_location::current());

// "memory allocation of N bytes failed\n", then abort.
[[noreturn]] void out_of_memory(std::size_t bytes);

// Bounds-checked element read.
template <class T>
inline T at(std::span<const T> s, std::size_t i, std::source_location where = std::source_location::current()) {
    if (i >= s.size()) [[unlikely]] {
        index_out_of_bounds(s.size(), i, where);
    }
    return s[i];
}

}  // namespace morv
