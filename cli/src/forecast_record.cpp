#include "cli/forecast_record.hpp"

#include <array>
#include <cstdio>

namespace morv {
namespace {

constexpr std::array<std::uint32_t, 256> CRC_TABLE = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}();

// A JSON string: paths may hold quotes, backslashes and control characters.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char b : bytes) {
        c = CRC_TABLE[(c ^ static_cast<unsigned char>(b)) & 0xFFu] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

std::string forecast_record_json(const ForecastRecord& record, std::span<const float> forecasts) {
    const std::string_view bytes(reinterpret_cast<const char*>(forecasts.data()), forecasts.size_bytes());
    return "{\"program\": " + quoted(record.program) + ", \"network\": " + quoted(record.network) +
           ", \"members\": " + std::to_string(record.members) + ", \"windows_file\": " + quoted(record.windows_file) +
           ", \"windows\": " + std::to_string(record.windows) + ", \"vars\": " + std::to_string(record.vars) +
           ", \"horizon\": " + std::to_string(record.horizon) + ", \"bytes\": " + std::to_string(bytes.size()) +
           ", \"crc32\": " + std::to_string(crc32(bytes)) + "}\n";
}

}  // namespace morv
