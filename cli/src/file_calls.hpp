// The system calls and the failure wording that the driver's file units share.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "cli/fail.hpp"

namespace morv {

// open(2), issued again when interrupted.
inline int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// "error: PATH: TEXT", status 1.
[[noreturn]] inline void fail_on(std::string_view path, std::string_view text) {
    std::string message(path);
    message += ": ";
    message += text;
    fail(message);
}

}  // namespace morv
