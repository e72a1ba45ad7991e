// The text by which messages name an operating-system error.
#pragma once

#include <string>

namespace morv {

// The C library's description of errnum, then " (os error N)".
std::string os_error_text(int errnum);

}  // namespace morv
