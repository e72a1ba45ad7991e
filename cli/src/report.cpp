#include "cli/report.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <variant>

#include "support/check.hpp"
#include "support/os_error.hpp"
#include "support/write_all.hpp"

namespace morv {

// A failed write to standard error has nowhere to be reported.
void print_to_stderr(std::string_view text) { write_all(STDERR_FILENO, text, OnInterrupt::retry); }

void fail(std::string_view message) {
    // One write for the whole line.
    std::string line = "error: ";
    line += message;
    line += '\n';
    print_to_stderr(line);
    std::exit(1);
}

void fail_on(std::string_view path, std::string_view text) {
    std::string message(path);
    message += ": ";
    message += text;
    fail(message);
}

std::string joined(std::span<const std::string_view> names, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            text += separator;
        }
        text += names[i];
    }
    return text;
}

std::unique_ptr<Predictor> predictor_or_fail(LoadResult loaded, std::string_view data,
                                             std::span<const std::string_view> datasets) {
    if (auto* predictor = std::get_if<std::unique_ptr<Predictor>>(&loaded)) {
        return std::move(*predictor);
    }
    if (const auto* failure = std::get_if<ThreadStartFailure>(&loaded)) {
        fail("cannot start " + std::to_string(failure->threads) +
             " worker threads: " + os_error_text(failure->os_error));
    }
    if (const auto* fault = std::get_if<NetworkFault>(&loaded)) {
        fail_on(data, fault->text);
    }
    std::string message = "unknown dataset ";
    message += data;
    message += " (expected one of " + joined(datasets, ", ") + ")";
    fail(message);
}

std::string format_milliseconds(double ms) {
    // Room for the largest finite double written out in full.
    std::array<char, 320> text;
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
