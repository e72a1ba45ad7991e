// Writing a whole buffer to a descriptor: the one loop behind standard-error
// reports, the forecast file and the profiler handshake. Each caller words its
// own failure; whether an interrupted write is issued again is the caller's rule.
#pragma once

#include <climits>
#include <cstddef>
#include <string_view>

namespace morv {

enum class OnInterrupt { retry, stop };

struct WriteOutcome {
    enum class Kind { complete, os_error, wrote_nothing };
    Kind kind = Kind::complete;
    int os_error = 0;  // errno, for os_error
    [[nodiscard]] bool complete() const { return kind == Kind::complete; }
};

// Writes bytes in pieces of at most max_piece until all are written, a write
// fails (an interrupted one is issued again only with OnInterrupt::retry) or a
// write returns 0.
WriteOutcome write_all(int fd, std::string_view bytes, OnInterrupt on_interrupt, std::size_t max_piece = SSIZE_MAX);

}  // namespace morv
