// Reading a canonical parameter block: 81,923 little-endian float32 values.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace morv::patchtst {

// Why a block file could not be read: errno, as the OS reported it.
struct FileError {
    int os_error;
};

// The file's values. A file that cannot be opened or read throws FileError; one
// of another length throws std::invalid_argument, without reading it.
// `interrupted` runs whenever a signal cuts the wait for the file short (a FIFO
// with no writer, say); it may throw to give up, otherwise the wait goes on.
std::vector<float> read_block_file(const std::string& path, const std::function<void()>& interrupted);

}  // namespace morv::patchtst
