// The enable/disable handshake against scripted profilers on sockets and pipes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "forecaster_harness.hpp"

namespace morv::testing {
namespace {

namespace fs = std::filesystem;

// What the profiler does after it has read one command line.
struct Reply {
    std::string bytes;   // sent back
    bool close = false;  // then hang up
};

// The profiler's side: reads commands until end of file and answers them from a script.
// Owns its descriptors.
class Peer {
public:
    // Starts the thread with its own copy of the script. The caller must not close the two
    // descriptors afterwards, and must call join() before destruction, since destroying a joinable
    // std::thread ends the process.
    Peer(int read_fd, int write_fd, std::vector<Reply> script)
        : thread_([this, read_fd, write_fd, script = std::move(script)] { serve(read_fd, write_fd, script); }) {}

    // Everything the program wrote to the control descriptor.
    std::string join() {
        // received_ has no lock, so it is read only after the thread has ended.
        thread_.join();
        return received_;
    }

private:
    void serve(int read_fd, int write_fd, const std::vector<Reply>& script) {
        std::size_t commands = 0;
        char byte;
        // Reading single bytes lets a command be answered right at its newline, however the stream
        // splits it.
        while (::read(read_fd, &byte, 1) == 1) {
            received_ += byte;
            // Commands beyond the script are still recorded but get no answer.
            if (byte != '\n' || commands >= script.size()) {
                continue;
            }
            const Reply& reply = script[commands++];
            if (!reply.bytes.empty()) {
                EXPECT_EQ(::write(write_fd, reply.bytes.data(), reply.bytes.size()),
                          static_cast<ssize_t>(reply.bytes.size()));
            }
            if (reply.close) {
                break;
            }
        }
        ::close(read_fd);
        // A socket is one descriptor for both directions; a second close could hit a descriptor
        // opened elsewhere in the meantime.
        if (write_fd != read_fd) {
            ::close(write_fd);
        }
    }

    // Must stay declared before thread_: members are initialised in declaration order, and the
    // thread appends to this string as soon as it runs.
    std::string received_;
    std::thread thread_;
};

enum class Transport { socket, pipes };

struct Connection {
    int peer_read, peer_write;  // the profiler's ends, equal for a socket
    int child_ctl, child_ack;   // the program's ends, equal for a socket
};

// All ends are close-on-exec, and run_child() lifts that for the program's own. If the program
// inherited the profiler's ends too, it would itself keep the connection open and miss a hang-up.
Connection open_connection(Transport transport) {
    Connection c{};
    if (transport == Transport::socket) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        c = {sv[0], sv[0], sv[1], sv[1]};
    } else {
        int ctl[2];
        int ack[2];
        EXPECT_EQ(::pipe2(ctl, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(ack, O_CLOEXEC), 0);
        // ctl carries commands to the profiler and ack carries answers back; index 0 of a pipe is
        // its read end, 1 its write end.
        c = {ctl[0], ack[1], ctl[1], ack[0]};
    }
    return c;
}

using Environment = std::map<std::string, std::string>;

Environment both(const std::string& ctl, const std::string& ack) {
    return {{"MORV_PERF_CTL_FD", ctl}, {"MORV_PERF_ACK_FD", ack}};
}

const Reply ACK{"ack\n"};

struct HandshakeCase {
    const char* name;
    Transport transport;
    std::function<Environment(int ctl, int ack)> env;
    std::vector<Reply> script;
    bool peer_gone_at_start = false;
    std::string received;  // by the profiler
    std::string err;       // standard error of the run, predict_ms masked; the status follows
};

// Has to be defined before CASES, which copies it during initialisation.
const std::string SUMMARY = masked_summary("ETTh1", 3, "1", 1);
const std::string BAD_FD = "error: perf control: Bad file descriptor (os error 9)\n";
const std::string NO_ACK = "error: perf control: no acknowledgement\n";

std::string n(int fd) { return std::to_string(fd); }

const HandshakeCase CASES[] = {
    {"socket on one descriptor for both",
     Transport::socket,
     [](int ctl, int ack) { return both(n(ctl), n(ack)); },
     {ACK, ACK},
     false,
     "enable\ndisable\n",
     SUMMARY},
    {"pipes on two descriptors",
     Transport::pipes,
     [](int ctl, int ack) { return both(n(ctl), n(ack)); },
     {ACK, ACK},
     false,
     "enable\ndisable\n",
     SUMMARY},
    {"a line of the profiler's own before the acknowledgement",
     Transport::socket,
     [](int ctl, int ack) { return both(n(ctl), n(ack)); },
     {{"Events enabled\nack\n"}, {std::string("\0ack\n", 5)}},
     false,
     "enable\ndisable\n",
     SUMMARY},
    {"an acknowledgement sent twice completes the next handshake",
     Transport::pipes,
     [](int ctl, int ack) { return both(n(ctl), n(ack)); },
     {{"ack\nack\n"}},
     false,
     "enable\ndisable\n",
     SUMMARY},
    {"leading plus signs",
     Transport::pipes,
     [](int ctl, int ack) { return both("+" + n(ctl), "+" + n(ack)); },
     {ACK, ACK},
     false,
     "enable\ndisable\n",
     SUMMARY},
    {"profiler hangs up without answering",
     Transport::socket,
     [](int ctl, int ack) { return both(n(ctl), n(ack)); },
     {{"", true}},
     false,
     "enable\n",
     NO_ACK},
    {"profiler hangs up at disable: no summary, no file",
     Transport::pipes,
     [](int ctl, int ack) { return both(n(ctl), n(ack)); },
     {ACK, {"", true}},
     false,
     "enable\ndisable\n",
     NO_ACK},
    {"an incomplete or wrong acknowledgement",
     Transport::socket,
     [](int ctl, int ack) { return both(n(ctl), n(ack)); },
     {{"ACK\nack", true}},
     false,
     "enable\n",
     NO_ACK},
    {"profiler gone before the run",
     Transport::socket,
     [](int ctl, int ack) { return both(n(ctl), n(ack)); },
     {},
     true,
     "",
     "error: perf control: Broken pipe (os error 32)\n"},
    {"control descriptor not open",
     Transport::pipes,
     [](int, int ack) { return both("1000", n(ack)); },
     {ACK, ACK},
     false,
     "",
     BAD_FD},
    {"control descriptor -1",
     Transport::pipes,
     [](int, int ack) { return both("-1", n(ack)); },
     {ACK, ACK},
     false,
     "",
     BAD_FD},
    {"acknowledgement descriptor -1: nothing is sent either",
     Transport::pipes,
     [](int ctl, int) { return both(n(ctl), "-1"); },
     {ACK, ACK},
     false,
     "",
     BAD_FD},
    // Not configured: the run goes on without a handshake.
    {"only the control variable",
     Transport::socket,
     [](int ctl, int) {
         return Environment{{"MORV_PERF_CTL_FD", n(ctl)}};
     },
     {ACK, ACK},
     false,
     "",
     SUMMARY},
    {"only the acknowledgement variable",
     Transport::socket,
     [](int, int ack) {
         return Environment{{"MORV_PERF_ACK_FD", n(ack)}};
     },
     {ACK, ACK},
     false,
     "",
     SUMMARY},
    {"leading space",
     Transport::socket,
     [](int ctl, int ack) { return both(" " + n(ctl), n(ack)); },
     {ACK, ACK},
     false,
     "",
     SUMMARY},
    {"trailing newline",
     Transport::socket,
     [](int ctl, int ack) { return both(n(ctl), n(ack) + "\n"); },
     {ACK, ACK},
     false,
     "",
     SUMMARY},
    {"hexadecimal",
     Transport::socket,
     [](int ctl, int ack) { return both("0x" + n(ctl), n(ack)); },
     {ACK, ACK},
     false,
     "",
     SUMMARY},
    {"empty", Transport::socket, [](int, int ack) { return both("", n(ack)); }, {ACK, ACK}, false, "", SUMMARY},
    {"out of range, the descriptor modulo 2^32",
     Transport::socket,
     [](int ctl, int ack) { return both(std::to_string((1LL << 32) + ctl), n(ack)); },
     {ACK, ACK},
     false,
     "",
     SUMMARY},
};

TEST_F(ForecasterTest, PerfControlHandshake) {
    for (const HandshakeCase& c : CASES) {
        SCOPED_TRACE(c.name);
        // An f.bin left by the previous case would break the check that a failed run writes none,
        // or hide that a good run did not write it.
        reset_directory();
        const Connection connection = open_connection(c.transport);
        // No Peer will own the profiler's ends in this case, so they are closed here, before the
        // program can write to them.
        if (c.peer_gone_at_start) {
            ::close(connection.peer_read);
            if (connection.peer_write != connection.peer_read) {
                ::close(connection.peer_write);
            }
        }
        std::optional<Peer> peer;
        if (!c.peer_gone_at_start) {
            peer.emplace(connection.peer_read, connection.peer_write, c.script);
        }

        // A socket's single number is listed once, or the loop after the run would close it twice.
        std::vector<int> child_fds = {connection.child_ctl};
        if (connection.child_ack != connection.child_ctl) {
            child_fds.push_back(connection.child_ack);
        }
        const ChildResult result = run_forecaster({"--data", "ETTh1", "--windows", "w.bin", "--out", "f.bin"},
                                                  c.env(connection.child_ctl, connection.child_ack), child_fds);
        for (const int fd : child_fds) {
            ::close(fd);  // the profiler sees end of file now
        }
        // Joining has to come after the test's own copies are closed; until then the peer's read
        // may see no end of file and block.
        const std::string received = peer ? peer->join() : "";

        // The expected text decides the rest: a run that ends in the summary exits with 0 and
        // leaves its forecasts, while the others exit with 1 and leave no file.
        const bool complete = c.err == SUMMARY;
        EXPECT_EQ(result.exit_status, complete ? 0 : 1);
        EXPECT_EQ(mask_predict_ms(result.err), c.err);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(received, c.received);
        if (complete) {
            EXPECT_EQ(read_words(dir() / "f.bin"), expected_forecasts(WINDOWS, 1));
        } else {
            EXPECT_FALSE(fs::exists(dir() / "f.bin"));
        }
    }
}

}  // namespace
}  // namespace morv::testing
