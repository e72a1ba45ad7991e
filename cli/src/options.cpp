/*
 * Turns the argument pairs into Options, or into none on the first unknown name, bad number or
 * missing value, and builds the usage text that ends the run with status 2. The texts in Options
 * are views into the arguments, which must outlive them.
 */
#include "cli/options.hpp"

#include <cstdlib>
#include <limits>

#include "cli/fail.hpp"
#include "cli/joined.hpp"

namespace morv {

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

std::optional<Options> parse_options(std::span<const char* const> args) {
    Options options;
    const bool scanned = for_each_option(args, [&options](std::string_view name, std::string_view value) {
        if (name == "--data") {
            options.data = value;
        } else if (name == "--windows") {
            options.windows = value;
        } else if (name == "--out") {
            options.out = value;
        } else if (name == "--threads" || name == "--repeats") {
            // A malformed number ends the scan at once, even if a later pair would have replaced
            // it.
            const std::optional<std::uint64_t> number = parse_unsigned(value);
            if (!number) {
                return false;
            }
            (name == "--threads" ? options.threads : options.repeats) = *number;
        } else {
            return false;
        }
        return true;
    });
    if (!scanned) {
        return std::nullopt;
    }
    // Zero is judged only after the scan, on the values that won: "--threads 0 --threads 4"
    // passes, the reverse order does not. A missing --out is accepted and stays empty in the
    // result.
    if (!options.data || !options.windows || options.threads == 0 || options.repeats == 0) {
        return std::nullopt;
    }
    return options;
}

std::string usage_text(const ModelDescriptor& model) {
    std::string text = "usage: ";
    text += model.name;
    text += " --data {" + joined(model.datasets, "|");
    // The shapes in the second line describe the file format, not this model's lengths.
    text +=
        "} --windows FILE [--threads T] [--out FILE] [--repeats R]\n"
        "FILE: raw little-endian f32, n x 336 x 7; output: raw little-endian f32, n x 96 x 7\n";
    return text;
}

void exit_with_usage(const ModelDescriptor& model) {
    print_to_stderr(usage_text(model));
    std::exit(2);
}

}  // namespace morv
