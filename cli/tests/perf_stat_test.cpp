// The handshake against the real Linux perf tool, when it is installed and allowed to count.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "forecaster_harness.hpp"

namespace morv::testing {
namespace {

std::string find_in_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// perf's line for the event shows a number before "msec task-clock" when the event was enabled,
// and "<not counted>" when it never was.
bool counted_task_clock(const std::string& report) {
    const std::size_t at = report.find(" msec task-clock");
    if (at == std::string::npos) {
        return false;
    }
    const std::size_t start = report.find_last_of(" \n", at - 1) + 1;
    const std::string count = report.substr(start, at - start);
    return !count.empty() && count.find_first_not_of("0123456789.,") == std::string::npos;
}

TEST_F(ForecasterTest, PerfStatCountsOnlyWhileEnabled) {
    const std::string perf = find_in_path("perf");
    if (perf.empty()) {
        GTEST_SKIP() << "perf is not installed";
    }
    ChildSpec probe;
    probe.argv = {perf, "stat", "-e", "task-clock", "-D", "-1", "--", "/bin/true"};
    if (const ChildResult result = run_child(probe); result.exit_status != 0) {
        GTEST_SKIP() << "perf stat does not work here: " << result.err;
    }

    // perf reads commands from ctl[0] and answers ("ack\n" and a NUL byte) on ack[1]; the program
    // writes to ctl[1] and reads ack[0]. All four pass through perf to the program.
    int ctl[2];
    int ack[2];
    ASSERT_EQ(::pipe2(ctl, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ack, O_CLOEXEC), 0);
    ChildSpec child;
    child.argv = {perf,        "stat",
                  "-e",        "task-clock",
                  "-D",        "-1",
                  "--control", "fd:" + std::to_string(ctl[0]) + "," + std::to_string(ack[1]),
                  "--",        FAKE_FORECASTER,
                  "--data",    "ETTh1",
                  "--windows", "w.bin",
                  "--out",     "f.bin",
                  "--repeats", "2"};
    child.cwd = dir().string();
    child.env = {{"MORV_PERF_CTL_FD", std::to_string(ctl[1])}, {"MORV_PERF_ACK_FD", std::to_string(ack[0])}};
    child.inherited_fds = {ctl[0], ctl[1], ack[0], ack[1]};
    const ChildResult result = run_child(child);
    for (const int fd : {ctl[0], ctl[1], ack[0], ack[1]}) {
        ::close(fd);
    }

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(mask_predict_ms(result.err).find(masked_summary("ETTh1", WINDOWS, "1", 2)), std::string::npos)
        << result.err;
    EXPECT_TRUE(counted_task_clock(result.err)) << result.err;
    EXPECT_EQ(result.err.find("error:"), std::string::npos) << result.err;
    EXPECT_EQ(read_words(dir() / "f.bin"), expected_forecasts(WINDOWS, 2));
}

}  // namespace
}  // namespace morv::testing
