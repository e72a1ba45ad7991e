// The three programs out of memory: under any limit on their address space,
// a run either starts, fails with its own error line or ends with the report
// "memory allocation of N bytes failed" and an abort, whichever allocation it
// was, never with a std::bad_alloc that nothing catches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "support/sanitizers.hpp"

namespace morv {
namespace {

namespace fs = std::filesystem;

const std::regex REPORTS("(memory allocation of [0-9]+ bytes failed\n)+");

class AllocationFailure : public ::testing::Test {
protected:
    void SetUp() override {
        if constexpr (ADDRESS_SANITIZER || THREAD_SANITIZER) {
            GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a small address-space limit";
        }
        dir_ = fs::temp_directory_path() / ("morv-allocation-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // `count` floats of windows, any values the networks read.
    void write_windows(const std::string& name, std::size_t count) const {
        std::vector<float> values(count);
        for (std::size_t i = 0; i < count; ++i) {
            values[i] = static_cast<float>(i % 1009) / 97.0f + 0.5f;
        }
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(values.data()),
                   static_cast<std::streamsize>(values.size() * sizeof(float)));
    }

    // The program under `ulimit -v kib`, in the test's folder.
    testing::ChildResult run_limited(std::uint64_t kib, std::vector<std::string> program_and_args) const {
        testing::ChildSpec child;
        child.argv = {"/bin/sh", "-c", "ulimit -v \"$0\" && exec \"$@\"", std::to_string(kib)};
        child.argv.insert(child.argv.end(), program_and_args.begin(), program_and_args.end());
        child.cwd = dir_.string();
        return testing::run_child(child);
    }

    fs::path dir_;
};

struct ProgramCase {
    std::string name;
    std::vector<std::string> program_and_args;
};

// From a limit below what the loader needs, upwards, until the run gets past its
// allocations (status 0, or 1 for the threads it could not start): every run
// before is the loader's failure or the report.
TEST_F(AllocationFailure, EveryLimitEndsInTheReportOrTheRun) {
    write_windows("sevens.bin", 4 * 336 * 7);
    write_windows("thirteens.bin", 120 * 336 * 13);  // 223 passes packed, 2.1 MB
    write_windows("ones.bin", 14 * 336);
    const std::string block = std::string(PARAMS_DIR) + "/etth2.bin";
    // 65535 workers: the pool's bookkeeping for them, 4 MB in a vector, is among the
    // first allocations to fail; one thread: the packing's and the loaded network's.
    const std::vector<ProgramCase> cases = {
        {"morv-patchtst", {MORV_PATCHTST, "--data", "ETTh1", "--windows", "sevens.bin", "--threads", "65535"}},
        {"morv-patchtst-looped",
         {MORV_PATCHTST_LOOPED, "--data", "ETTh1", "--windows", "sevens.bin", "--threads", "65535"}},
        {"morv-forecast, K 7",
         {MORV_FORECAST, "--data", "ETTh1", "--windows", "sevens.bin", "--vars", "7", "--threads", "65535", "--out",
          "f.bin"}},
        {"morv-forecast, K 13 packed",
         {MORV_FORECAST, "--data", "ETTh1", "--windows", "thirteens.bin", "--vars", "13", "--horizon", "24", "--out",
          "f.bin"}},
        {"morv-forecast, a block",
         {MORV_FORECAST, "--params", block, "--windows", "ones.bin", "--vars", "1", "--horizon", "5", "--out",
          "f.bin"}},
    };
    constexpr std::uint64_t FIRST_KIB = 2048, STEP_KIB = 128, LAST_KIB = 256 << 10;
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t reports = 0;
        std::size_t others = 0;
        std::string other_endings;  // the first limits that ended otherwise, and how
        std::uint64_t kib = FIRST_KIB;
        for (; kib <= LAST_KIB; kib += STEP_KIB) {
            const testing::ChildResult r = run_limited(kib, c.program_and_args);
            if (r.exit_status == 0 || r.exit_status == 1) {
                break;
            }
            const bool loader = r.exit_status == 127 &&
                                r.err.find("error while loading shared libraries") != std::string::npos;
            const bool reported = r.signal == SIGABRT && std::regex_match(r.err, REPORTS);
            reports += reported;
            if (!loader && !reported && ++others <= 3) {
                other_endings += std::to_string(kib) + " KiB: status " + std::to_string(r.exit_status) + ", signal " +
                                 std::to_string(r.signal) + ", " + r.err.substr(0, r.err.find('\n')) + "\n";
            }
        }
        EXPECT_EQ(others, 0u) << other_endings;
        EXPECT_LE(kib, LAST_KIB) << "no limit let the run through";
        EXPECT_GT(reports, 0u) << "no limit stopped an allocation";
    }
}

// A stream read to its end grows its buffer until the limit stops it: morv-forecast
// over /dev/zero.
TEST_F(AllocationFailure, AStreamBeyondTheLimitEndsInTheReport) {
    const testing::ChildResult r = run_limited(
        512 << 10, {MORV_FORECAST, "--data", "ETTh1", "--windows", "/dev/zero", "--vars", "3", "--out", "f.bin"});
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("memory allocation of [0-9]+ bytes failed\n"))) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(fs::exists(dir_ / "f.bin"));
}

}  // namespace
}  // namespace morv
