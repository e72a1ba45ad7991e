/*
 * Reads one parameter block into memory and accepts it only at exactly 327,692 bytes (81,923
 * floats of 4 bytes). A regular file is judged by its reported size before any read, anything else
 * by counting what arrives. OS errors leave as FileError, a wrong length as std::invalid_argument.
 */
#include "patchtst/src/lib/block_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "patchtst/src/network/dims.hpp"

namespace morv::patchtst {
namespace {

// Closes the file on every way out, including a throw from `interrupted` during a read. A negative
// descriptor is accepted and not closed.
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

}  // namespace

std::vector<float> read_block_file(const std::string& path, const std::function<void()>& interrupted) {
    constexpr std::size_t BYTES = PARAM_COUNT * sizeof(float);
    const auto wrong_length = [](const std::string& found) {
        return std::invalid_argument("a parameter block is " + std::to_string(BYTES) + " bytes (" +
                                     std::to_string(PARAM_COUNT) + " float32 values); this file has " + found);
    };
    int opened = -1;
    while ((opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
        interrupted();
    }
    const Descriptor fd(opened);
    struct stat info {};
    // The descriptor is tested first, so after a failed open fstat is skipped and errno still
    // holds open's error.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
        throw FileError{errno};
    }
    if (S_ISDIR(info.st_mode)) {
        throw FileError{EISDIR};
    }
    if (S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) != BYTES) {
        throw wrong_length(std::to_string(info.st_size));
    }
    // One byte more than a block, so that a longer stream is told from a block.
    std::vector<float> block(PARAM_COUNT + 1);
    auto* bytes = reinterpret_cast<char*>(block.data());
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so reading goes on until end of file or one byte
    // past a block.
    while (got < BYTES + 1) {
        const ssize_t n = ::read(fd.get(), bytes + got, BYTES + 1 - got);
        if (n < 0 && errno == EINTR) {
            interrupted();
            continue;
        }
        if (n < 0) {
            throw FileError{errno};
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got != BYTES) {
        throw wrong_length(got > BYTES ? "more" : std::to_string(got));
    }
    block.resize(PARAM_COUNT);
    return block;
}

}  // namespace morv::patchtst
