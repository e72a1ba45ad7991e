// The one write loop: pieces, failures and their errno, on pipes.
#include "support/write_all.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace morv {
namespace {

// An end set to -1 counts as closed, so the destructor does not close a number that may since
// belong to another descriptor.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    // The write end is closed first because read() reports the end of the data only once no writer
    // is left; otherwise the loop would block. Nothing can be written to the pipe afterwards.
    std::string drain() {
        ::close(write_end);
        write_end = -1;
        std::string got;
        char buffer[64];
        ssize_t n;
        while ((n = ::read(read_end, buffer, sizeof buffer)) > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
};

TEST(WriteAll, WritesEveryByteInPiecesOfAnySize) {
    const std::string text = "enable\ndisable\n0123456789";
    // The text has 25 bytes, so pieces of 7 take writes of 7, 7, 7 and 4. It fits in the pipe's
    // buffer, so writing does not block although nobody reads yet.
    for (const std::size_t piece : {1ul, 3ul, 7ul, text.size(), SSIZE_MAX + 0ul}) {
        for (const OnInterrupt rule : {OnInterrupt::retry, OnInterrupt::stop}) {
            SCOPED_TRACE("piece " + std::to_string(piece));
            Pipe pipe;
            EXPECT_TRUE(write_all(pipe.write_end, text, rule, piece).complete());
            EXPECT_EQ(pipe.drain(), text);
        }
    }
    EXPECT_TRUE(write_all(-1, "", OnInterrupt::retry).complete());  // nothing to write, no call made
}

TEST(WriteAll, AFailedWriteReportsItsErrno) {
    // By default SIGPIPE would kill the test process; ignored, the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe unread;
    ::close(unread.read_end);
    unread.read_end = -1;
    // The last case is an open descriptor that is read-only, which write() rejects with EBADF just
    // like -1.
    const struct {
        int fd;
        int error;
    } cases[] = {{unread.write_end, EPIPE}, {-1, EBADF}, {::open("/dev/null", O_RDONLY | O_CLOEXEC), EBADF}};
    for (const auto& c : cases) {
        const WriteOutcome outcome = write_all(c.fd, "ack\n", OnInterrupt::retry);
        EXPECT_EQ(outcome.kind, WriteOutcome::Kind::os_error);
        EXPECT_EQ(outcome.os_error, c.error);
    }
}

}  // namespace
}  // namespace morv
