// The one-line summary printed after the timed phase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morv {

// Fixed-point with exactly three decimals, correctly rounded, never in exponent form.
std::string format_milliseconds(double ms);

struct Summary {
    std::string_view program;
    std::string_view data;  // as typed
    std::uint64_t windows;
    std::uint64_t threads;
    std::uint64_t repeats;
    double predict_ms;
};

// "NAME data=D windows=N threads=T repeats=R predict_ms=MS\n"
std::string summary_line(const Summary& summary);

}  // namespace morv
