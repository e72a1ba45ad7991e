// The command line: option-value pairs in any order, the last value winning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contract/model_descriptor.hpp"

namespace morv {

struct Options {
    std::optional<std::string_view> data;
    std::optional<std::string_view> windows;
    std::optional<std::string_view> out;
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

// Scans the arguments after the program name and applies the final checks.
// None means a command-line error.
std::optional<Options> parse_options(std::span<const char* const> args);

// "usage: NAME --data {A|B} --windows FILE ...\nFILE: ...\n"
std::string usage_text(const ModelDescriptor& model);

// The usage text on standard error, then exit status 2.
[[noreturn]] void exit_with_usage(const ModelDescriptor& model);

}  // namespace morv
