#include "network_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace morv::patchtst {
namespace {

constexpr std::size_t HEADER_BYTES = NETWORK_MAGIC.size() + 3 * sizeof(std::uint32_t);
// A MORVNET2 header: the transform after the horizon.
constexpr std::size_t TRANSFORM_HEADER_BYTES = HEADER_BYTES + sizeof(std::uint32_t);
// A stream is taken in pieces of this size, so that a header promising more
// than ever comes costs no more memory than what came.
constexpr std::size_t READ_CHUNK = std::size_t{1} << 20;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// Where a file's parts lie; a bare block is one member at offset 0.
struct Frame {
    std::size_t members = 1;
    std::size_t horizon = PRED_LEN;
    NetworkTransform transform = NetworkTransform::none;
    std::size_t header_bytes = HEADER_BYTES;
    std::size_t record_bytes = 0;
    std::size_t first_block = 0;
    std::size_t length = BLOCK_BYTES;
};

std::size_t u32_at(std::span<const std::byte> bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) {
        value = value << 8 | std::to_integer<std::uint32_t>(bytes[at + i]);
    }
    return value;
}

// The frame of a file that begins with `head` and holds `length` bytes, or at
// least that many where `at_least`: the length it must have. Throws naming the
// fault where no network file or block has that beginning and length.
Frame frame_of(std::span<const std::byte> head, std::size_t length, bool at_least) {
    const std::string found = at_least ? "more" : std::to_string(length);
    if (!at_least && length == BLOCK_BYTES) {
        return {};
    }
    const auto begins = [&](std::string_view magic, std::size_t header) {
        return head.size() >= header && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
    };
    const bool transformed = begins(TRANSFORM_MAGIC, TRANSFORM_HEADER_BYTES);
    if (!transformed && !begins(NETWORK_MAGIC, HEADER_BYTES)) {
        throw std::invalid_argument("a parameter block is " + std::to_string(BLOCK_BYTES) + " bytes (" +
                                    std::to_string(PARAM_COUNT) + " float32 values), a network file begins " +
                                    std::string(NETWORK_MAGIC) + "; this file has " + found);
    }
    Frame frame;
    frame.members = u32_at(head, NETWORK_MAGIC.size());
    frame.horizon = u32_at(head, NETWORK_MAGIC.size() + 4);
    if (transformed) {
        const std::size_t code = u32_at(head, NETWORK_MAGIC.size() + 8);
        if (code > static_cast<std::size_t>(NetworkTransform::log)) {
            throw std::invalid_argument("a network file's transform is 0 (none) or 1 (log); this one says " +
                                        std::to_string(code));
        }
        frame.transform = static_cast<NetworkTransform>(code);
        frame.header_bytes = TRANSFORM_HEADER_BYTES;
    }
    frame.record_bytes = u32_at(head, frame.header_bytes - 4);
    if (frame.members < 1 || frame.members > MAX_MEMBERS) {
        throw std::invalid_argument("a network file holds 1 to " + std::to_string(MAX_MEMBERS) +
                                    " members; this one says " + std::to_string(frame.members));
    }
    if (frame.horizon < 1 || frame.horizon > PRED_LEN) {
        throw std::invalid_argument("a network file's horizon is 1 to " + std::to_string(PRED_LEN) +
                                    " steps; this one says " + std::to_string(frame.horizon));
    }
    const std::size_t padding = (4 - (frame.header_bytes + frame.record_bytes) % 4) % 4;
    frame.first_block = frame.header_bytes + frame.record_bytes + padding;
    frame.length = frame.first_block + frame.members * BLOCK_BYTES;
    if (at_least ? length > frame.length : length != frame.length) {
        throw std::invalid_argument("a network file of " + std::to_string(frame.members) +
                                    " members with a record of " + std::to_string(frame.record_bytes) + " bytes is " +
                                    std::to_string(frame.length) + " bytes; this one has " + found);
    }
    return frame;
}

std::span<const std::byte> head_of(std::span<const std::byte> bytes) {
    return bytes.first(std::min(bytes.size(), TRANSFORM_HEADER_BYTES));
}

// Reads until `bytes` holds `want` bytes or the file ends.
void read_up_to(int fd, std::vector<std::byte>& bytes, std::size_t want, const std::function<void()>& interrupted) {
    while (bytes.size() < want) {
        const std::size_t had = bytes.size();
        const std::size_t chunk = std::min(want - had, READ_CHUNK);
        bytes.resize(had + chunk);
        ssize_t n = 0;
        while ((n = ::read(fd, bytes.data() + had, chunk)) < 0 && errno == EINTR) {
            interrupted();
        }
        if (n < 0) {
            throw FileError{errno};
        }
        bytes.resize(had + static_cast<std::size_t>(n));
        if (n == 0) {
            return;
        }
    }
}

}  // namespace

NetworkFile parse_network_file(std::span<const std::byte> bytes) {
    const Frame frame = frame_of(head_of(bytes), bytes.size(), false);
    NetworkFile network;
    network.horizon = frame.horizon;
    network.transform = frame.transform;
    const auto* record = reinterpret_cast<const char*>(bytes.data() + frame.header_bytes);
    network.record.assign(record, frame.record_bytes);
    network.blocks.resize(frame.members * PARAM_COUNT);
    std::memcpy(network.blocks.data(), bytes.data() + frame.first_block, frame.members * BLOCK_BYTES);
    return network;
}

std::vector<std::byte> read_network_bytes(const std::string& path, const std::function<void()>& interrupted) {
    int opened = -1;
    while ((opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
        interrupted();
    }
    const Descriptor fd(opened);
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
        throw FileError{errno};
    }
    if (S_ISDIR(info.st_mode)) {
        throw FileError{EISDIR};
    }
    std::vector<std::byte> bytes;
    // The length judged next; a block's first, as most files are one.
    std::size_t judged = BLOCK_BYTES;
    if (S_ISREG(info.st_mode)) {
        const auto size = static_cast<std::size_t>(info.st_size);
        if (size != BLOCK_BYTES) {
            // Its size and header tell a file of the wrong length before the rest is read.
            read_up_to(fd.get(), bytes, TRANSFORM_HEADER_BYTES, interrupted);
            judged = frame_of(bytes, size, false).length;
        }
        bytes.reserve(judged + 1);
    }
    while (true) {
        // One byte more than judged, so that a longer stream is told from that length.
        read_up_to(fd.get(), bytes, judged + 1, interrupted);
        const bool at_least = bytes.size() > judged;
        const std::size_t length = frame_of(head_of(bytes), bytes.size(), at_least).length;
        if (!at_least && length == bytes.size()) {
            return bytes;
        }
        judged = length;  // a network file's header came through a stream: read on to its length
    }
}

}  // namespace morv::patchtst
