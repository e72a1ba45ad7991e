/*
 * Reads the clock and turns two readings into milliseconds.
 */
#include "cli/monotonic_clock.hpp"

#include <cstdint>

namespace morv {

timespec monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

double elapsed_ms(const timespec& start, const timespec& end) {
    std::int64_t seconds = static_cast<std::int64_t>(end.tv_sec) - start.tv_sec;
    std::int64_t nanoseconds = static_cast<std::int64_t>(end.tv_nsec) - start.tv_nsec;
    // Borrows a second: from 1.9 s to 2.1 s, 1 s and -800,000,000 ns become 0 s and 200,000,000
    // ns, giving 200 ms.
    if (nanoseconds < 0) {
        --seconds;
        nanoseconds += 1'000'000'000;
    }
    if (seconds < 0) {
        return 0.0;
    }
    return (static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9) * 1000.0;
}

}  // namespace morv
