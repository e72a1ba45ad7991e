#include "cli/output_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "file_calls.hpp"
#include "support/os_error.hpp"
#include "support/write_all.hpp"

namespace morv {
namespace {

// How a path's content is replaced.
struct Target {
    bool in_place = false;            // opened and truncated: not a regular file
    std::string file;                 // the file renamed onto: links resolved
    std::optional<struct stat> kept;  // the existing file, whose mode the new one takes
};

Target target_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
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

}  // namespace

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

void check_output_can_be_made(std::string_view out) {
    const std::string path(out);
    const Target target = target_of(path);
    if (target.in_place) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            fail_on(out, os_error_text(EISDIR));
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
