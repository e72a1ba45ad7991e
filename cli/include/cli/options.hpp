// The command line: option-value pairs in any order, the last value winning.
// A program of a fixed shape takes --data, --windows, --threads, --out and
// --repeats; one whose shape is chosen on the command line takes --data or
// --params, --windows, --vars, --horizon, --threads and --out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contract/network_source.hpp"

namespace morv {

struct Options {
    std::optional<std::string_view> data;    // a built-in network's name, or
    std::optional<std::string_view> params;  // a network file's path: exactly one of the two
    std::string_view windows;
    std::optional<std::string_view> out;
    std::uint64_t series = 0;              // per window, at least 1
    std::optional<std::uint64_t> horizon;  // steps kept of each forecast; none: the network's
    std::uint64_t threads = 1;
    std::uint64_t repeats = 1;
};

// An unsigned 64-bit decimal: one optional leading '+', then ASCII digits only, no overflow.
// Zero is accepted here; the final checks reject it.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// Hands each option-value pair of the arguments to take(name, value), in order; whatever
// follows an option is its value, even when it looks like an option. False when the last
// option has no value or take refuses a pair.
template <class Take>
bool for_each_option(std::span<const char* const> args, Take&& take) {
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 == args.size() || !take(std::string_view(args[i]), std::string_view(args[i + 1]))) {
            return false;
        }
    }
    return true;
}

// Scans the arguments after the program name and applies the final checks: a
// fixed `shape` is the programs' command line, none the one that chooses it.
// None means a command-line error.
std::optional<Options> parse_options(std::span<const char* const> args, std::optional<SeriesShape> shape,
                                     const NetworkSource& source);

// "usage: NAME --data {A|B} --windows FILE ...\nFILE: ...\n" for the command line of `shape`.
std::string usage_text(std::string_view program, std::optional<SeriesShape> shape, const NetworkSource& source);

}  // namespace morv
