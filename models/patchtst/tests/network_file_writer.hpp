// Network files' bytes for the C++ tests, laid out as morv_patchtst.core.network_file
// writes them: a bare block for one member of the full horizon without a record,
// the header form otherwise. The Python suites read files of that module's own
// writing, so the two are held to each other.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "network_file.hpp"

namespace morv::patchtst::testing {

inline std::string u32_bytes(std::uint32_t value) {
    std::string bytes;
    for (int byte = 0; byte < 4; ++byte) {
        bytes += static_cast<char>(value >> (8 * byte) & 0xFFu);
    }
    return bytes;
}

// "MORVNET1" and the three counts, whatever they are: a fault's header too.
inline std::string network_header(std::uint32_t members, std::uint32_t horizon, std::uint32_t record_bytes) {
    return std::string(NETWORK_MAGIC) + u32_bytes(members) + u32_bytes(horizon) + u32_bytes(record_bytes);
}

// "MORVNET2": the transform's code between the horizon and the record length.
inline std::string transform_header(std::uint32_t members, std::uint32_t horizon, std::uint32_t transform,
                                    std::uint32_t record_bytes) {
    return std::string(TRANSFORM_MAGIC) + u32_bytes(members) + u32_bytes(horizon) + u32_bytes(transform) +
           u32_bytes(record_bytes);
}

inline std::string block_bytes(const std::vector<float>& block) {
    std::string bytes(block.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), block.data(), bytes.size());
    return bytes;
}

inline std::string network_file_bytes(const std::vector<std::vector<float>>& members, std::uint32_t horizon = 96,
                                      const std::string& record = "",
                                      NetworkTransform transform = NetworkTransform::none) {
    std::string body;
    for (const std::vector<float>& block : members) {
        body += block_bytes(block);
    }
    const bool plain = transform == NetworkTransform::none;
    if (plain && members.size() == 1 && horizon == 96 && record.empty()) {
        return body;
    }
    const auto count = static_cast<std::uint32_t>(members.size());
    const auto record_bytes = static_cast<std::uint32_t>(record.size());
    std::string file = (plain ? network_header(count, horizon, record_bytes)
                              : transform_header(count, horizon, static_cast<std::uint32_t>(transform), record_bytes)) +
                       record;
    file.append((4 - file.size() % 4) % 4, '\0');
    return file + body;
}

}  // namespace morv::patchtst::testing
