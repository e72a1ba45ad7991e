// Reporting from a driver: runtime failures and the usage text.
#pragma once

#include <string_view>

namespace morv {

// Writes text to standard error. A failure to write is ignored: there is nowhere left to report it.
void print_to_stderr(std::string_view text);

// "error: MESSAGE\n" on standard error, then exit status 1.
[[noreturn]] void fail(std::string_view message);

}  // namespace morv
