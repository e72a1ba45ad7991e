#include "cli/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace morv {

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is taken, which is this one since the ones below are open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) {
            std::abort();  // without standard error there is nowhere to report it
        }
    }
    // A write past a closed pipe or past the file-size limit fails with EPIPE or
    // EFBIG and is reported like any other failed write, instead of killing the run.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void apply_allocator_settings() {
    ::mallopt(M_TRIM_THRESHOLD, 0x40000000);
    ::mallopt(M_MMAP_THRESHOLD, 0x2000000);
}

timespec monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

double elapsed_ms(const timespec& start, const timespec& end) {
    std::int64_t seconds = static_cast<std::int64_t>(end.tv_sec) - start.tv_sec;
    std::int64_t nanoseconds = static_cast<std::int64_t>(end.tv_nsec) - start.tv_nsec;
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
