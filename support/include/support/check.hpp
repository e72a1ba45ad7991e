// Internal contracts checked at run time. A broken one ends the process with the
// report of assertion_failed(): "assertion failed: CONDITION" at the place of
// the check.
#pragma once

#include <source_location>
#include <string_view>

#include "support/fatal.hpp"

namespace morv {

// Reports `text` as the condition. For a report whose wording others rely on;
// everywhere else MORV_CHECK prints the condition itself.
inline void check(bool condition, std::string_view text, std::source_location where = std::source_location::current()) {
    if (!condition) [[unlikely]] {
        assertion_failed(text, where);
    }
}

}  // namespace morv

// MORV_CHECK(condition) reports the condition's own source text at the line of
// the check; MORV_CHECK(condition, where) at `where` instead, a caller's place
// handed down (a step reports the line of the forward pass that called it).
// The one macro of the system: only the preprocessor sees an expression's text.
// A comma outside parentheses, as in a template argument list, needs the
// condition in parentheses.
#define MORV_CHECK(condition, ...) ::morv::check(static_cast<bool>(condition), #condition __VA_OPT__(, ) __VA_ARGS__)
