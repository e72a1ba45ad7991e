#include "cli/fail.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/write_all.hpp"

namespace morv {

// A failed write to standard error has nowhere to be reported.
void print_to_stderr(std::string_view text) { write_all(STDERR_FILENO, text, OnInterrupt::retry); }

void fail(std::string_view message) {
    // One write for the whole line.
    std::string line = "error: ";
    line += message;
    line += '\n';
    print_to_stderr(line);
    std::exit(1);
}

}  // namespace morv
