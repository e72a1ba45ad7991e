/*
 * Writes to the standard error descriptor until the text is used up, and ends the run with status
 * 1 even when that write fails.
 */
#include "cli/src/lib/fail.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace morv {

void print_to_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        // A short write drops only what was taken; the loop sends the rest.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void fail(std::string_view message) {
    // One write for the whole line.
    std::string line = "error: ";
    line += message;
    line += '\n';
    print_to_stderr(line);
    std::exit(1);
}

}  // namespace morv
