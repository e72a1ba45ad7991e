#include "support/os_error.hpp"

#include <cstring>

namespace morv {

std::string os_error_text(int errnum) {
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace morv
