#include "cli/windows_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

#include "cli/output_file.hpp"
#include "file_calls.hpp"
#include "support/os_error.hpp"

namespace morv {
namespace {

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

// The size check and its wording, for a file and a stream alike.
std::uint64_t whole_windows(std::string_view path, std::uint64_t size, std::uint64_t input_len) {
    const std::uint64_t window_bytes = input_len * sizeof(float);
    if (size == 0 || size % window_bytes != 0) {
        fail_on(path, "size " + std::to_string(size) + " is not a positive multiple of " +
                          std::to_string(window_bytes));
    }
    return size / window_bytes;
}

// Reads into bytes until they are full or the file ends; how many were read.
std::uint64_t read_up_to(std::string_view path, int fd, char* bytes, std::uint64_t size) {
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
            break;
        }
        done += static_cast<std::uint64_t>(got);
    }
    return done;
}

int open_windows(std::string_view path) {
    const int fd = open_retrying(std::string(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail_on(path, os_error_text(errno));
    }
    return fd;
}

WindowBatch read_sized(std::string_view path, int fd, std::uint64_t size, std::uint64_t input_len) {
    const std::uint64_t n = whole_windows(path, size, input_len);
    FloatVector values = FloatVector::uninitialized(n * input_len);
    if (read_up_to(path, fd, reinterpret_cast<char*>(values.data()), size) < size) {
        fail_on(path, "failed to fill whole buffer");
    }
    return WindowBatch{std::move(values), n};
}

}  // namespace

WindowBatch read_windows(std::string_view path, std::uint64_t input_len) {
    const int fd = open_windows(path);
    return read_sized(path, fd, reported_size(fd), input_len);
}

WindowBatch read_windows_to_end(std::string_view path, std::uint64_t input_len) {
    const int fd = open_windows(path);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        return read_sized(path, fd, reported_size(fd), input_len);
    }
    // A pipe or a terminal tells no size: read what comes until it ends.
    std::string stream;
    std::size_t filled = 0;
    do {
        stream.resize(std::max<std::size_t>(2 * stream.size(), 1 << 20));
        filled += read_up_to(path, fd, stream.data() + filled, stream.size() - filled);
    } while (filled == stream.size());  // full: the stream may hold more
    const std::uint64_t n = whole_windows(path, filled, input_len);
    FloatVector values = FloatVector::uninitialized(n * input_len);
    std::memcpy(values.data(), stream.data(), filled);
    return WindowBatch{std::move(values), n};
}

void write_forecasts(std::string_view path, std::span<const float> forecasts) {
    write_output(path, std::string_view(reinterpret_cast<const char*>(forecasts.data()), forecasts.size_bytes()));
}

}  // namespace morv
