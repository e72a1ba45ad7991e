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

// "MORVNET1" and the three counts, whatever they are: a fault's header too.
inline std::string network_header(std::uint32_t members, std::uint32_t horizon, std::uint32_t record_bytes) {
    std::string header(NETWORK_MAGIC);
    for (const std::uint32_t value : {members, horizon, record_bytes}) {
        for (int byte = 0; byte < 4; ++byte) {
            header += static_cast<char>(value >> (8 * byte) & 0xFFu);
        }
    }
    return header;
}

inline std::string block_bytes(const std::vector<float>& block) {
    std::string bytes(block.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), block.data(), bytes.size());
    return bytes;
}

inline std::string network_file_bytes(const std::vector<std::vector<float>>& members, std::uint32_t horizon = 96,
                                      const std::string& record = "") {
    std::string body;
    for (const std::vector<float>& block : members) {
        body += block_bytes(block);
    }
    if (members.size() == 1 && horizon == 96 && record.empty()) {
        return body;
    }
    std::string file =
        network_header(static_cast<std::uint32_t>(members.size()), horizon, static_cast<std::uint32_t>(record.size())) +
        record;
    file.append((4 - file.size() % 4) % 4, '\0');
    return file + body;
}

}  // namespace morv::patchtst::testing
