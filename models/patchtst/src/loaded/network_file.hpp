// Reading a network file: one or more canonical parameter blocks (the members),
// the horizon they were trained for and the record written with them.
//
// A bare block (81,923 little-endian float32 values) is a network of one member
// trained for all 96 steps. Anything else is, little-endian: "MORVNET1", u32
// members (1 to 64), u32 horizon (1 to 96), u32 record length R, R bytes of
// record (JSON), zero padding to a multiple of 4, then the members' blocks. A
// network that reads the logarithms of its windows begins "MORVNET2" instead,
// with a u32 transform (0 none, 1 log) after the horizon.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dims.hpp"
#include "network_transform.hpp"

namespace morv::patchtst {

inline constexpr std::string_view NETWORK_MAGIC = "MORVNET1";
inline constexpr std::string_view TRANSFORM_MAGIC = "MORVNET2";
inline constexpr std::size_t MAX_MEMBERS = 64;
inline constexpr std::size_t BLOCK_BYTES = PARAM_COUNT * sizeof(float);

// Why a network file could not be read: errno, as the OS reported it.
struct FileError {
    int os_error;
};

struct NetworkFile {
    std::vector<float> blocks;  // the members' blocks, one after another
    std::size_t horizon = PRED_LEN;
    NetworkTransform transform = NetworkTransform::none;
    std::string record;  // as stored; the engine does not read it

    [[nodiscard]] std::size_t members() const { return blocks.size() / PARAM_COUNT; }
};

// The network of a whole file's bytes. Bytes that hold none throw
// std::invalid_argument naming the fault (the block values are not judged here).
NetworkFile parse_network_file(std::span<const std::byte> bytes);

// A network file's bytes, whole. A file that cannot be opened or read throws
// FileError; one whose length or header holds no network throws
// std::invalid_argument, read no further than it takes to tell.
// `interrupted` runs whenever a signal cuts the wait for the file short (a FIFO
// with no writer, say); it may throw to give up, otherwise the wait goes on.
std::vector<std::byte> read_network_bytes(const std::string& path, const std::function<void()>& interrupted);

}  // namespace morv::patchtst
