#include "support/fatal.hpp"
#include "support/write_all.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace morv {
namespace {

// One write, so that reports of two threads never interleave within a line.
// Nothing else can be reported if it fails, and an interrupted write is not retried.
void write_all_stderr(std::string_view text) { write_all(STDERR_FILENO, text, OnInterrupt::stop); }

std::string_view thread_name() { return ::gettid() == ::getpid() ? "main" : "<unnamed>"; }

}  // namespace

void fatal(std::string_view message, std::source_location where) {
    std::string report = "thread '";
    report += thread_name();
    report += "' panicked at ";
    report += where.file_name();
    report += ':';
    report += std::to_string(where.line());
    report += ':';
    report += std::to_string(where.column());
    report += ":\n";
    report += message;
    report += '\n';
    write_all_stderr(report);
    std::abort();
}

void index_out_of_bounds(std::size_t len, std::size_t index, std::source_location where) {
    fatal("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index),
          where);
}

void assertion_failed(std::string_view condition_text, std::source_location where) {
    fatal("assertion failed: " + std::string(condition_text), where);
}

void out_of_memory(std::size_t bytes) {
    // No allocation here: the heap is what failed.
    char text[64] = "memory allocation of ";
    std::size_t len = 21;
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + bytes % 10);
        bytes /= 10;
    } while (bytes != 0);
    while (n != 0) {
        text[len++] = digits[--n];
    }
    constexpr std::string_view tail = " bytes failed\n";
    for (char c : tail) {
        text[len++] = c;
    }
    write_all_stderr(std::string_view(text, len));
    std::abort();
}

}  // namespace morv
