#include "cli/windows_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>

#include "cli/fail.hpp"
#include "support/os_error.hpp"
#include "support/write_all.hpp"

namespace morv {
namespace {

// A path from the command line is not NUL-terminated as a string_view.
std::string c_path(std::string_view path) { return std::string(path); }

int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

[[noreturn]] void fail_on(std::string_view path, std::string_view text) {
    std::string message(path);
    message += ": ";
    message += text;
    fail(message);
}

// The size the file system reports for the open file; 0 when it cannot tell.
std::uint64_t reported_size(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &sx) == 0 && (sx.stx_mask & STATX_SIZE) != 0) {
        return sx.stx_size;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        return static_cast<std::uint64_t>(st.st_size);
    }
    return 0;
}

// The kernel transfers at most this much in one call.
constexpr std::size_t max_transfer = SSIZE_MAX;

}  // namespace

WindowBatch read_windows(std::string_view path, std::uint64_t input_len) {
    const std::string name = c_path(path);
    const int fd = open_retrying(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail_on(path, os_error_text(errno));
    }

    const std::uint64_t size = reported_size(fd);
    const std::uint64_t window_bytes = input_len * sizeof(float);
    if (size == 0 || size % window_bytes != 0) {
        fail_on(path, "size " + std::to_string(size) + " is not a positive multiple of " +
                          std::to_string(window_bytes));
    }

    const std::uint64_t n = size / window_bytes;
    FloatVector values = FloatVector::uninitialized(n * input_len);
    auto* bytes = reinterpret_cast<char*>(values.data());
    std::uint64_t done = 0;
    while (done < size) {
        const std::size_t want = std::min<std::uint64_t>(size - done, max_transfer);
        const ssize_t got = ::read(fd, bytes + done, want);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_on(path, os_error_text(errno));
        }
        if (got == 0) {
            fail_on(path, "failed to fill whole buffer");
        }
        done += static_cast<std::uint64_t>(got);
    }
    return WindowBatch{std::move(values), n};
}

void write_forecasts(std::string_view path, std::span<const float> forecasts) {
    const std::string name = c_path(path);
    const int fd = open_retrying(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail_on(path, os_error_text(errno));
    }

    const std::string_view bytes(reinterpret_cast<const char*>(forecasts.data()), forecasts.size_bytes());
    const WriteOutcome written = write_all(fd, bytes, OnInterrupt::retry, max_transfer);
    ::close(fd);
    if (written.kind == WriteOutcome::Kind::os_error) {
        fail_on(path, os_error_text(written.os_error));
    }
    if (written.kind == WriteOutcome::Kind::wrote_nothing) {
        fail_on(path, "failed to write whole buffer");
    }
}

}  // namespace morv
