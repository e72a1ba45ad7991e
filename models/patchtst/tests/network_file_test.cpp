// The network file reader: bare blocks and network files through a regular file
// and through a FIFO, and every fault named in its own words.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "generated_block.hpp"
#include "network_file.hpp"
#include "network_file_writer.hpp"

namespace morv::patchtst {
namespace {

namespace fs = std::filesystem;
using testing::block_bytes;
using testing::generated_block;
using testing::network_file_bytes;
using testing::network_header;
using testing::transform_header;

class NetworkFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A writer whose reader gave up early must see EPIPE, not die of SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        dir_ = fs::temp_directory_path() / ("network-file-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string file_with(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    static std::vector<std::byte> read(const std::string& path) {
        return read_network_bytes(path, [] {});
    }

    // What the reader makes of `bytes` coming through a FIFO, a writer on the other side.
    static std::vector<std::byte> read_streamed(const std::string& bytes) {
        const fs::path fifo = dir_ / "fifo";
        fs::remove(fifo);
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
                const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) {
                    break;  // the reader has given up
                }
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        try {
            std::vector<std::byte> read_bytes = read(fifo.string());
            writer.join();
            return read_bytes;
        } catch (...) {
            writer.join();
            throw;
        }
    }

    static inline fs::path dir_;
};

std::string message_of(const std::function<void()>& read) {
    try {
        read();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(read without a fault)";
}

std::vector<float> blocks_of(const std::vector<std::vector<float>>& members) {
    std::vector<float> all;
    for (const auto& block : members) {
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST_F(NetworkFileTest, BlocksAndNetworkFilesReadAsWrittenFromAFileAndAStream) {
    const std::vector<float> a = generated_block(1), b = generated_block(2), c = generated_block(3);
    // A block whose first two values spell the magic is still a block: its length says so.
    std::vector<float> magic_block = generated_block(4);
    std::memcpy(magic_block.data(), NETWORK_MAGIC.data(), NETWORK_MAGIC.size());
    const struct {
        std::string name;
        std::vector<std::vector<float>> members;
        std::uint32_t horizon;
        std::string record;
        NetworkTransform transform = NetworkTransform::none;
    } cases[] = {
        {"a bare block", {a}, 96, ""},
        {"a block that begins with the magic", {magic_block}, 96, ""},
        {"one member with a record", {a}, 96, R"({"epochs": 3})"},
        {"one member trained for 1 step", {b}, 1, ""},
        // Records of every length modulo 4: padding of 0 to 3 bytes before the blocks.
        {"three members, no record", {a, b, c}, 24, ""},
        {"three members, a record of 1 byte", {a, b, c}, 24, "{"},
        {"three members, a record of 2 bytes", {c, a, b}, 24, "{}"},
        {"three members, a record of 3 bytes", {a, b, c}, 48, "[1]"},
        {"two members, a record of 4 bytes", {a, b}, 96, "[10]"},
        // MORVNET2: a header 4 bytes longer, so other paddings.
        {"one logarithm member, no record", {a}, 96, "", NetworkTransform::log},
        {"two logarithm members, a record of 1 byte", {b, a}, 48, "{", NetworkTransform::log},
        {"three logarithm members, a record of 3 bytes", {a, b, c}, 24, "[1]", NetworkTransform::log},
        {"a MORVNET2 file whose transform is none", {b, a}, 24, "{}", NetworkTransform::none},
    };
    for (const auto& c : cases) {
        std::string bytes = network_file_bytes(c.members, c.horizon, c.record, c.transform);
        if (c.name == "a MORVNET2 file whose transform is none") {
            bytes = transform_header(2, 24, 0, 2) + "{}" + std::string(2, '\0') + block_bytes(b) + block_bytes(a);
        }
        const std::string path = file_with("good.bin", bytes);
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(c.name + (streamed ? ", streamed" : ", from a file"));
            const std::vector<std::byte> read_bytes = streamed ? read_streamed(bytes) : read(path);
            ASSERT_EQ(read_bytes.size(), bytes.size());
            EXPECT_EQ(std::memcmp(read_bytes.data(), bytes.data(), bytes.size()), 0);
            const NetworkFile network = parse_network_file(read_bytes);
            EXPECT_EQ(network.members(), c.members.size());
            EXPECT_EQ(network.horizon, c.horizon);
            EXPECT_EQ(network.record, c.record);
            EXPECT_EQ(network.transform, c.transform);
            EXPECT_TRUE(same_bits(network.blocks, blocks_of(c.members)));
        }
    }
}

TEST_F(NetworkFileTest, EachFaultIsNamedAndAStreamSaysMoreForWhatIsTooLong) {
    const std::string block = block_bytes(generated_block(5));
    const std::string two = network_file_bytes({generated_block(5), generated_block(6)}, 24, "[1, 2]");  // 655412 bytes
    const std::string neither =
        "a parameter block is 327692 bytes (81923 float32 values), a network file begins "
        "MORVNET1; this file has ";
    std::string other_magic = two;
    other_magic[7] = '3';
    const std::string logs = network_file_bytes({generated_block(5)}, 24, "", NetworkTransform::log);
    const struct {
        std::string name;
        std::string bytes;
        std::string file_message;
        std::string stream_message;  // where it differs
    } cases[] = {
        {"empty", "", neither + "0", ""},
        {"eight bytes", std::string(8, '\1'), neither + "8", ""},
        {"a block short of a value", block.substr(4), neither + "327688", ""},
        {"a block and a value", block + std::string(4, '\0'), neither + "327696", neither + "more"},
        {"the magic without the counts", std::string(NETWORK_MAGIC) + "ab", neither + "10", ""},
        {"another magic", other_magic, neither + "655412", neither + "more"},
        {"no members", network_header(0, 24, 0) + block, "a network file holds 1 to 64 members; this one says 0", ""},
        {"65 members", network_header(65, 24, 0) + block, "a network file holds 1 to 64 members; this one says 65", ""},
        {"horizon 0", network_header(1, 0, 0) + block, "a network file's horizon is 1 to 96 steps; this one says 0",
         ""},
        {"horizon 97", network_header(1, 97, 0) + block, "a network file's horizon is 1 to 96 steps; this one says 97",
         ""},
        // 64 members and horizon 96 pass: only the length is wrong.
        {"64 members, one block", network_header(64, 96, 0) + block,
         "a network file of 64 members with a record of 0 bytes is 20972308 bytes; this one has 327712", ""},
        {"a member short of a value", two.substr(0, two.size() - 4),
         "a network file of 2 members with a record of 6 bytes is 655412 bytes; this one has 655408", ""},
        {"a value past the last member", two + std::string(4, '\0'),
         "a network file of 2 members with a record of 6 bytes is 655412 bytes; this one has 655416",
         "a network file of 2 members with a record of 6 bytes is 655412 bytes; this one has more"},
        {"a record longer than the file", network_header(1, 96, 4'000'000) + block,
         "a network file of 1 members with a record of 4000000 bytes is 4327712 bytes; this one has 327712", ""},
        {"MORVNET2 without its transform", transform_header(1, 24, 1, 0).substr(0, 20), neither + "20", ""},
        {"transform 2", transform_header(1, 24, 2, 0) + block,
         "a network file's transform is 0 (none) or 1 (log); this one says 2", ""},
        {"a logarithm member short of a value", logs.substr(0, logs.size() - 4),
         "a network file of 1 members with a record of 0 bytes is 327716 bytes; this one has 327712", ""},
    };
    for (const auto& c : cases) {
        const std::string path = file_with("bad.bin", c.bytes);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_of([&] { read(path); }), c.file_message);
        EXPECT_EQ(message_of([&] { read_streamed(c.bytes); }),
                  c.stream_message.empty() ? c.file_message : c.stream_message);
        // Bytes given whole (an unpickled Forecaster's) are judged alike.
        const auto* first = reinterpret_cast<const std::byte*>(c.bytes.data());
        EXPECT_EQ(message_of([&] { parse_network_file(std::span(first, c.bytes.size())); }), c.file_message);
    }
}

TEST_F(NetworkFileTest, WhatCannotBeReadIsAFileError) {
    const struct {
        std::string name;
        std::string path;
        int os_error;
    } cases[] = {
        {"missing", (dir_ / "missing.bin").string(), ENOENT},
        {"a folder", dir_.string(), EISDIR},
        {"below a plain file", file_with("plain.bin", "x") + "/net.bin", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            read(c.path);
            ADD_FAILURE() << "read without an error";
        } catch (const FileError& e) {
            EXPECT_EQ(e.os_error, c.os_error);
        }
    }
}

}  // namespace
}  // namespace morv::patchtst
