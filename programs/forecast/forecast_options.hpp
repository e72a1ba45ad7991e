// morv-forecast's command line: option-value pairs in any order, the last value
// winning, as the two programs take theirs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morv::forecast {

struct ForecastOptions {
    std::optional<std::string_view> data;    // a built-in network's name, or
    std::optional<std::string_view> params;  // a network file's path: exactly one of the two
    std::string_view windows;
    std::string_view out;
    std::uint64_t vars = 0;     // series per window, at least 1
    std::optional<std::uint64_t> horizon;  // steps kept of each forecast, 1 to 96; none: the network's
    std::uint64_t threads = 0;  // at least 1
};

// Scans the arguments after the program name and applies the final checks.
// None means a command-line error.
std::optional<ForecastOptions> parse_forecast_options(std::span<const char* const> args);

// "usage: morv-forecast {--data {ETTh1|ETTh2} | --params BLOCK} ...\n..."
std::string forecast_usage_text();

}  // namespace morv::forecast
