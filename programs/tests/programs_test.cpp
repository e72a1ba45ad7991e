// The two built programs, run as child processes on the same windows file: every
// dataset, form and thread count returns the same bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "support/sanitizers.hpp"
#include "test_windows.hpp"

namespace morv {
namespace {

namespace fs = std::filesystem;
using morv::testing::ChildResult;

const std::string UNROLLED = MORV_PATCHTST;
const std::string LOOPED = MORV_PATCHTST_LOOPED;

// A file that cannot be opened reads as an empty string, so a missing output shows up as a wrong
// size or as differing bytes, not as an exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// All tests of the suite share one directory and one input, w.bin, which they only read. Each test
// writes its outputs under names no other test uses, so the order of the tests does not matter.
class Programs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps two runs of this test binary at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("morv-programs-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // Real-looking windows and the special ones: a constant variable, all zeros, NaN, infinity, huge values.
        std::vector<float> x;
        for (const auto& w : patchtst::testing::special_windows()) {
            x.insert(x.end(), w.values.begin(), w.values.end());
        }
        for (std::size_t k = 0; k < 13; ++k) {
            const auto w = patchtst::testing::ordinary_window(k);
            x.insert(x.end(), w.begin(), w.end());
        }
        // Each window adds INPUT floats, so the division gives the window count that the size and
        // report checks below expect.
        windows_ = x.size() / patchtst::INPUT;
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // a child opens the file.
        std::ofstream(dir_ / "w.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // The child works inside dir_, which is why the tests pass bare file names and then read the
    // results from dir_.
    static ChildResult run(const std::string& program, std::vector<std::string> args) {
        return morv::testing::run_program_in(dir_.string(), program, std::move(args));
    }

    static inline fs::path dir_;
    static inline std::size_t windows_ = 0;
};

TEST_F(Programs, BothFormsGiveTheSameBytesForEveryDatasetAndThreadCount) {
    for (const std::string dataset : {"ETTh1", "ETTh2"}) {
        SCOPED_TRACE(dataset);
        const ChildResult first = run(UNROLLED, {"--data", dataset, "--windows", "w.bin", "--out", "ref.bin"});
        ASSERT_EQ(first.exit_status, 0) << first.err;
        const std::string reference = read_file(dir_ / "ref.bin");
        ASSERT_EQ(reference.size(), windows_ * patchtst::OUTPUT * sizeof(float));
        for (const std::string& program : {UNROLLED, LOOPED}) {
            for (const std::string threads : {"1", "2", "7", "64"}) {
                SCOPED_TRACE(program + " --threads " + threads);
                const ChildResult r = run(program, {"--data", dataset, "--windows", "w.bin", "--threads", threads,
                                                    "--repeats", "2", "--out", "f.bin"});
                ASSERT_EQ(r.exit_status, 0) << r.err;
                EXPECT_TRUE(r.out.empty());
                EXPECT_TRUE(std::regex_match(
                    r.err, std::regex("morv-patchtst data=" + dataset + " windows=" + std::to_string(windows_) +
                                      " threads=" + threads + " repeats=2 predict_ms=[0-9]+\\.[0-9]{3}\n")))
                    << r.err;
                EXPECT_TRUE(read_file(dir_ / "f.bin") == reference);
            }
        }
    }
}

TEST_F(Programs, TheDatasetNameIsMatchedWithoutCaseAndEchoedAsTyped) {
    // The two spellings go to different programs, so equal bytes show that both ignore case.
    const ChildResult upper = run(UNROLLED, {"--data", "ETTh2", "--windows", "w.bin", "--out", "upper.bin"});
    const ChildResult lower = run(LOOPED, {"--data", "etTH2", "--windows", "w.bin", "--out", "lower.bin"});
    ASSERT_EQ(upper.exit_status, 0) << upper.err;
    ASSERT_EQ(lower.exit_status, 0) << lower.err;
    EXPECT_NE(lower.err.find(" data=etTH2 "), std::string::npos) << lower.err;
    EXPECT_TRUE(read_file(dir_ / "upper.bin") == read_file(dir_ / "lower.bin"));

    const ChildResult unknown = run(UNROLLED, {"--data", "ETTh3", "--windows", "w.bin"});
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_EQ(unknown.err, "error: unknown dataset ETTh3 (expected one of ETTh1, ETTh2)\n");
}

// Asking for more threads than the process may start: the pool is capped at 65,535
// and, where even that many cannot start, the run ends naming the real cause.
TEST_F(Programs, AThreadCountBeyondWhatTheMachineAllowsEndsWithTheCause) {
    const ChildResult r = run(UNROLLED, {"--data", "ETTh1", "--windows", "w.bin", "--threads", "18446744073709551615"});
    if (r.exit_status == 0) {
        EXPECT_NE(r.err.find(" threads=18446744073709551615 "), std::string::npos) << r.err;
        return;
    }
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(
        std::regex_match(r.err, std::regex("error: cannot start 65535 worker threads: .+ \\(os error [0-9]+\\)\n")))
        << r.err;
}

// A worker that gets no window gets no heap readied for one: a single window on
// 64 threads stays near what one thread needs (each readied worker would keep
// about 4.3 MB), and gives the same bytes.
TEST_F(Programs, IdleWorkersAreNotPrepared) {
    if (SANITIZER_ALLOCATOR) {
        GTEST_SKIP() << "a sanitizer's allocator keeps its own heap, apart from the run's";
    }
    // The first INPUT floats of w.bin are exactly its first window, one of the special ones.
    const std::string one = read_file(dir_ / "w.bin").substr(0, patchtst::INPUT * sizeof(float));
    std::ofstream(dir_ / "one.bin", std::ios::binary).write(one.data(), static_cast<std::streamsize>(one.size()));
    for (const std::string& program : {UNROLLED, LOOPED}) {
        const ChildResult alone = run(program, {"--data", "ETTh1", "--windows", "one.bin", "--out", "alone.bin"});
        const ChildResult many =
            run(program, {"--data", "ETTh1", "--windows", "one.bin", "--threads", "64", "--out", "many.bin"});
        ASSERT_EQ(alone.exit_status, 0) << alone.err;
        ASSERT_EQ(many.exit_status, 0) << many.err;
        // The margin is 40 MiB. Readying the 63 idle workers at about 4.3 MB each would add some
        // 270 MB and fail clearly.
        EXPECT_LT(many.max_resident_kib, alone.max_resident_kib + 40 * 1024) << program;
        EXPECT_EQ(read_file(dir_ / "many.bin"), read_file(dir_ / "alone.bin")) << program;
    }
}

}  // namespace
}  // namespace morv
