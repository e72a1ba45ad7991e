#include "cli/perf_control.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "cli/report.hpp"
#include "support/os_error.hpp"
#include "support/write_all.hpp"

namespace morv {
namespace {

constexpr std::array<char, 4> ACK = {'a', 'c', 'k', '\n'};

[[noreturn]] void fail_handshake(std::string_view text) {
    std::string message = "perf control: ";
    message += text;
    fail(message);
}

void send_command(int fd, std::string_view command) {
    const WriteOutcome sent = write_all(fd, command, OnInterrupt::retry);
    if (sent.kind == WriteOutcome::Kind::os_error) {
        fail_handshake(os_error_text(sent.os_error));
    }
    if (sent.kind == WriteOutcome::Kind::wrote_nothing) {
        fail_handshake("failed to write whole buffer");
    }
}

// Reads one byte at a time so that nothing after the acknowledgement is taken from the
// descriptor: a second "ack\n" is left for the next handshake.
void await_ack(int fd) {
    std::array<char, 4> last{};  // the most recent bytes, newest at the end
    std::size_t received = 0;
    while (received < ACK.size() || last != ACK) {
        char byte;
        // An interrupted read counts as a failure too: the profiler's answer may be lost.
        if (::read(fd, &byte, 1) != 1) {
            fail_handshake("no acknowledgement");
        }
        last = {last[1], last[2], last[3], byte};
        ++received;
    }
}

}  // namespace

std::optional<std::int32_t> parse_fd(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulate the magnitude, which may reach 2^31 for the most negative value.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    std::int64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) {
            return std::nullopt;
        }
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::optional<std::int32_t> env_fd(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) {
        return std::nullopt;
    }
    return parse_fd(value);
}

void perf_control(std::string_view command) {
    const std::optional<std::int32_t> ctl = env_fd("MORV_PERF_CTL_FD");
    const std::optional<std::int32_t> ack = env_fd("MORV_PERF_ACK_FD");
    if (!ctl || !ack) {
        return;
    }
    // -1 is never a descriptor: touch neither, and say what a write to it would say.
    if (*ctl == -1 || *ack == -1) {
        fail_handshake(os_error_text(EBADF));
    }
    send_command(*ctl, command);
    await_ack(*ack);
}

}  // namespace morv
