#include "forecast_options.hpp"

#include <limits>

#include "cli/joined.hpp"
#include "cli/options.hpp"
#include "patchtst/src/lib/registry.hpp"
#include "patchtst/src/network/dims.hpp"

namespace morv::forecast {
namespace {

using patchtst::PRED_LEN;
using patchtst::SEQ_LEN;

// The most series a window may have whose byte count still fits in 64 bits: a
// larger --vars names windows no file can hold, and is refused like a number
// that overflows.
constexpr std::uint64_t MAX_VARS = std::numeric_limits<std::uint64_t>::max() / (SEQ_LEN * sizeof(float));

}  // namespace

std::optional<ForecastOptions> parse_forecast_options(std::span<const char* const> args) {
    std::optional<std::string_view> data, params, windows, out;
    std::uint64_t vars = 0, threads = 1;
    std::optional<std::uint64_t> horizon;
    const bool scanned = for_each_option(args, [&](std::string_view name, std::string_view value) {
        if (name == "--data") {
            data = value;
        } else if (name == "--params") {
            params = value;
        } else if (name == "--windows") {
            windows = value;
        } else if (name == "--out") {
            out = value;
        } else if (name == "--vars" || name == "--horizon" || name == "--threads") {
            const std::optional<std::uint64_t> number = parse_unsigned(value);
            if (!number) {
                return false;
            }
            if (name == "--horizon") {
                horizon = number;
            } else {
                (name == "--vars" ? vars : threads) = *number;
            }
        } else {
            return false;
        }
        return true;
    });
    if (!scanned) {
        return std::nullopt;
    }
    if (data.has_value() == params.has_value() || !windows || !out) {
        return std::nullopt;
    }
    if (vars == 0 || vars > MAX_VARS || (horizon && (*horizon == 0 || *horizon > PRED_LEN)) || threads == 0) {
        return std::nullopt;
    }
    return ForecastOptions{
        .data = data,
        .params = params,
        .windows = *windows,
        .out = *out,
        .vars = vars,
        .horizon = horizon,
        .threads = threads,
    };
}

std::string forecast_usage_text() {
    return "usage: morv-forecast {--data {" + joined(patchtst::DATASET_NAMES, "|") +
           "} | --params NET} --windows FILE --vars K [--horizon H] [--threads T] --out FILE\n"
           "FILE: raw little-endian f32, n x 336 x K; output: raw little-endian f32, n x H x K (H 1 to the "
           "network's horizon, default all of it: 96 unless NET was trained for fewer)\n"
           "NET: a canonical parameter block (81923 little-endian f32) or a network file of morv-train's\n";
}

}  // namespace morv::forecast
