#include "cli/options.hpp"

#include <limits>

#include "cli/report.hpp"

namespace morv {
namespace {

// --threads, --repeats, --vars and --horizon: each a number or a command-line error.
bool take_number(std::string_view value, std::uint64_t& to) {
    const std::optional<std::uint64_t> number = parse_unsigned(value);
    if (number) {
        to = *number;
    }
    return number.has_value();
}

std::optional<Options> parse_fixed(std::span<const char* const> args, SeriesShape shape) {
    Options options;
    options.series = shape.series;
    options.horizon = shape.horizon;
    std::optional<std::string_view> windows;
    const bool scanned = for_each_option(args, [&](std::string_view name, std::string_view value) {
        if (name == "--data") {
            options.data = value;
        } else if (name == "--windows") {
            windows = value;
        } else if (name == "--out") {
            options.out = value;
        } else if (name == "--threads") {
            return take_number(value, options.threads);
        } else if (name == "--repeats") {
            return take_number(value, options.repeats);
        } else {
            return false;
        }
        return true;
    });
    if (!scanned || !options.data || !windows || options.threads == 0 || options.repeats == 0) {
        return std::nullopt;
    }
    options.windows = *windows;
    return options;
}

std::optional<Options> parse_chosen(std::span<const char* const> args, const NetworkSource& source) {
    // The most series a window may have whose byte count still fits in 64 bits: a
    // larger --vars names windows no file can hold, and is refused like a number
    // that overflows.
    const std::uint64_t max_series = std::numeric_limits<std::uint64_t>::max() / (source.window_steps * sizeof(float));
    Options options;
    std::optional<std::string_view> windows;
    const bool scanned = for_each_option(args, [&](std::string_view name, std::string_view value) {
        if (name == "--data") {
            options.data = value;
        } else if (name == "--params") {
            options.params = value;
        } else if (name == "--windows") {
            windows = value;
        } else if (name == "--out") {
            options.out = value;
        } else if (name == "--vars") {
            return take_number(value, options.series);
        } else if (name == "--horizon") {
            return take_number(value, options.horizon.emplace());
        } else if (name == "--threads") {
            return take_number(value, options.threads);
        } else {
            return false;
        }
        return true;
    });
    if (!scanned || options.data.has_value() == options.params.has_value() || !windows || !options.out) {
        return std::nullopt;
    }
    if (options.series == 0 || options.series > max_series || options.threads == 0 ||
        (options.horizon && (*options.horizon == 0 || *options.horizon > source.horizon))) {
        return std::nullopt;
    }
    options.windows = *windows;
    return options;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + digit cannot wrap: after 1844674407370955161 a
        // 5 still fits and gives the maximum, while a 6 is refused.
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<Options> parse_options(std::span<const char* const> args, std::optional<SeriesShape> shape,
                                     const NetworkSource& source) {
    return shape ? parse_fixed(args, *shape) : parse_chosen(args, source);
}

std::string usage_text(std::string_view program, std::optional<SeriesShape> shape, const NetworkSource& source) {
    std::string text = "usage: ";
    text += program;
    // The shapes in the second line describe the file format, not this model's lengths.
    if (shape) {
        text += " --data {" + joined(source.datasets, "|") +
                "} --windows FILE [--threads T] [--out FILE] [--repeats R]\n"
                "FILE: raw little-endian f32, n x 336 x 7; output: raw little-endian f32, n x 96 x 7\n";
    } else {
        text += " {--data {" + joined(source.datasets, "|") +
                "} | --params NET} --windows FILE --vars K [--horizon H] [--threads T] --out FILE\n"
                "FILE: raw little-endian f32, n x 336 x K; output: raw little-endian f32, n x H x K (H 1 to the "
                "network's horizon, default all of it: 96 unless NET was trained for fewer)\n"
                "NET: a canonical parameter block (81923 little-endian f32) or a network file of morv-train's\n";
    }
    return text;
}

}  // namespace morv
