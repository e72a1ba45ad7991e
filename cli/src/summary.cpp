/*
 * Builds the one-line report of a run as space-separated key=value fields after the program name,
 * ended by a newline.
 */
#include "cli/summary.hpp"

#include <array>
#include <charconv>

#include "support/check.hpp"

namespace morv {

std::string format_milliseconds(double ms) {
    // Room for the largest finite double written out in full.
    std::array<char, 320> text;
    // 12.5 becomes "12.500". The longest value takes 309 digits, a sign, a point and three
    // decimals, 314 characters in all.
    const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), ms, std::chars_format::fixed, 3);
    MORV_CHECK(error == std::errc{});
    return std::string(text.data(), end);
}

std::string summary_line(const Summary& summary) {
    std::string line(summary.program);
    line += " data=";
    line += summary.data;
    line += " windows=" + std::to_string(summary.windows);
    line += " threads=" + std::to_string(summary.threads);
    line += " repeats=" + std::to_string(summary.repeats);
    line += " predict_ms=" + format_milliseconds(summary.predict_ms);
    line += '\n';
    return line;
}

}  // namespace morv
