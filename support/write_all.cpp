/*
 * Drops the accepted bytes from the front of the view after each write, so a short write continues
 * with the rest until nothing is left.
 */
#include "support/write_all.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace morv {

WriteOutcome write_all(int fd, std::string_view bytes, OnInterrupt on_interrupt, std::size_t max_piece) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), std::min(bytes.size(), max_piece));
        if (put < 0) {
            if (errno == EINTR && on_interrupt == OnInterrupt::retry) {
                continue;
            }
            return {WriteOutcome::Kind::os_error, errno};
        }
        // Nothing was consumed, so trying again could loop forever.
        if (put == 0) {
            return {WriteOutcome::Kind::wrote_nothing, 0};
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

}  // namespace morv
