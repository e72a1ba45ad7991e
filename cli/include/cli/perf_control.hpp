// The enable/disable handshake with an outside profiler (the control-descriptor interface of
// the Linux perf tool) over two inherited descriptors named in the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morv {

inline constexpr std::string_view PERF_ENABLE = "enable\n";
inline constexpr std::string_view PERF_DISABLE = "disable\n";

// A signed 32-bit decimal: one optional '+' or '-', then one or more ASCII digits, nothing else.
std::optional<std::int32_t> parse_fd(std::string_view text);

// The descriptor number held by the environment variable, or none when it is missing or not
// a signed 32-bit decimal.
std::optional<std::int32_t> env_fd(const char* variable);

// Writes the command to MORV_PERF_CTL_FD and waits for "ack\n" on MORV_PERF_ACK_FD. Does nothing
// unless both variables are set. Ends the run through fail() when the handshake fails.
void perf_control(std::string_view command);

}  // namespace morv
