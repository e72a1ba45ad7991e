// What the run says on standard error: a runtime failure and its exit status, the
// names a message lists, and the one-line summary printed after the timed phase.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "contract/load_result.hpp"

namespace morv {

// Writes text to standard error. A failure to write is ignored: there is nowhere left to report it.
void print_to_stderr(std::string_view text);

// "error: MESSAGE\n" on standard error, then exit status 1.
[[noreturn]] void fail(std::string_view message);

// "error: PATH: TEXT", status 1.
[[noreturn]] void fail_on(std::string_view path, std::string_view text);

// "a, b, c" for separator ", ".
std::string joined(std::span<const std::string_view> names, std::string_view separator);

// The predictor, or fail(): workers that could not start, a network read from
// the file `data` that cannot run ("DATA: FAULT"), or a dataset `data` that is
// not one of `datasets` ("unknown dataset X (expected one of A, B)").
std::unique_ptr<Predictor> predictor_or_fail(LoadResult loaded, std::string_view data,
                                             std::span<const std::string_view> datasets);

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
