#include "cli/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cli/report.hpp"
#include "support/os_error.hpp"
#include "support/write_all.hpp"

namespace morv {
namespace {

// open(2), issued again when interrupted.
int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// How a path's content is replaced.
struct Target {
    bool in_place = false;            // opened and truncated: not a regular file, or one of several names
    std::string file;                 // the file renamed onto: links resolved
    std::optional<struct stat> kept;  // the existing file, whose mode the new one takes
};

Target target_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // A rename would give only this name the new bytes: a file's other hard links would
        // keep the old forecasts. Such a file is written through all its names at once.
        if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
            return {.in_place = true, .file = {}, .kept = std::nullopt};
        }
        const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (!real) {
            return {.in_place = true, .file = {}, .kept = std::nullopt};
        }
        return {.in_place = false, .file = real.get(), .kept = st};
    }
    struct stat link {};
    if (errno != ENOENT || ::lstat(path.c_str(), &link) == 0) {
        // Unreachable, or a link to nothing: open says why, or makes its target.
        return {.in_place = true, .file = {}, .kept = std::nullopt};
    }
    return {.in_place = false, .file = path, .kept = std::nullopt};
}

// A file beside target.file that no one else uses, created empty with the mode
// the replaced file has (or 0666 less the umask); -1 with errno on failure.
int create_beside(const Target& target, std::string& name) {
    const std::size_t slash = target.file.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.file.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target.file : target.file.substr(slash + 1);
    const mode_t mode = target.kept ? (target.kept->st_mode & 07777) : 0666;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = folder + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".part";
        const int fd = open_retrying(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) {
            if (fd >= 0 && target.kept) {
                // The umask narrowed the mode at creation; the owner is kept where allowed.
                static_cast<void>(::fchmod(fd, mode));
                static_cast<void>(::fchown(fd, target.kept->st_uid, target.kept->st_gid));
            }
            return fd;
        }
    }
    return -1;
}

// A folder that takes no new file may still hold a file that can be written.
bool folder_refuses(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// What a write that did not complete is reported as; none for a complete one.
std::optional<std::string> write_failure(const WriteOutcome& written) {
    if (written.kind == WriteOutcome::Kind::os_error) {
        return os_error_text(written.os_error);
    }
    if (written.kind == WriteOutcome::Kind::wrote_nothing) {
        return "failed to write whole buffer";
    }
    return std::nullopt;
}

void write_in_place(std::string_view path, std::string_view bytes) {
    const int fd = open_retrying(std::string(path), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail_on(path, os_error_text(errno));
    }
    const WriteOutcome written = write_all(fd, bytes, OnInterrupt::retry, SSIZE_MAX);
    ::close(fd);
    if (const std::optional<std::string> failure = write_failure(written)) {
        fail_on(path, *failure);
    }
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

// The size check and its wording, for a file and a stream alike.
std::uint64_t whole_windows(std::string_view path, std::uint64_t size, std::uint64_t input_len) {
    const std::uint64_t window_bytes = input_len * sizeof(float);
    if (size == 0 || size % window_bytes != 0) {
        fail_on(path,
                "size " + std::to_string(size) + " is not a positive multiple of " + std::to_string(window_bytes));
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

void refuse_output_onto_input(std::string_view out, std::span<const std::string_view> inputs) {
    struct stat written {};
    if (::stat(std::string(out).c_str(), &written) != 0) {
        return;
    }
    for (const std::string_view input : inputs) {
        struct stat read {};
        if (::stat(std::string(input).c_str(), &read) == 0 && read.st_dev == written.st_dev &&
            read.st_ino == written.st_ino) {
            fail(std::string(out) + " is also the input");
        }
    }
}

bool is_regular_file(std::string_view path) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_a_descriptor(std::string_view path) {
    const std::string given(path);
    const std::size_t slash = given.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
    const std::string name = slash == std::string::npos ? given : given.substr(slash + 1);
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) {
        return false;
    }
    const std::string_view real(resolved);
    if (real == "/dev") {
        return name == "stdin" || name == "stdout" || name == "stderr";
    }
    // /dev/fd and /proc/self/fd lead to /proc/PID/fd (or a thread's).
    return real.starts_with("/proc/") && real.ends_with("/fd");
}

void check_output_can_be_made(std::string_view out) {
    const std::string path(out);
    const Target target = target_of(path);
    if (target.in_place) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            fail_on(out, os_error_text(EISDIR));
        }
        // A file of several names is opened at the end: one that may not be written is said now.
        if (S_ISREG(st.st_mode) && ::access(path.c_str(), W_OK) != 0) {
            fail_on(out, os_error_text(errno));
        }
        return;
    }
    std::string probe;
    const int fd = create_beside(target, probe);
    if (fd < 0) {
        if (target.kept && folder_refuses(errno) && ::access(path.c_str(), W_OK) == 0) {
            return;  // written in place at the end
        }
        fail_on(out, os_error_text(errno));
    }
    ::close(fd);
    ::unlink(probe.c_str());
}

void write_output(std::string_view path, std::string_view bytes) {
    const Target target = target_of(std::string(path));
    if (target.in_place) {
        write_in_place(path, bytes);
        return;
    }
    std::string part;
    const int fd = create_beside(target, part);
    if (fd < 0) {
        if (target.kept && folder_refuses(errno)) {
            write_in_place(path, bytes);
            return;
        }
        fail_on(path, os_error_text(errno));
    }
    const WriteOutcome written = write_all(fd, bytes, OnInterrupt::retry, SSIZE_MAX);
    const bool closed = ::close(fd) == 0;
    const int close_error = errno;
    const auto give_up = [&](std::string_view text) {
        ::unlink(part.c_str());
        fail_on(path, text);
    };
    if (const std::optional<std::string> failure = write_failure(written)) {
        give_up(*failure);
    }
    if (!closed) {
        give_up(os_error_text(close_error));
    }
    if (::rename(part.c_str(), target.file.c_str()) != 0) {
        give_up(os_error_text(errno));
    }
}

}  // namespace morv
