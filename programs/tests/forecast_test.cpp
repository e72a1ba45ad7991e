// morv-forecast run as a child process: each series' forecast is the bits that
// morv-patchtst gives a window holding that series, whatever the number of series
// a window, the horizon, the thread count and where the network comes from; and
// bad command lines and files end the run as the programs end theirs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "generated_block.hpp"
#include "network_file_writer.hpp"
#include "test_windows.hpp"

namespace morv {
namespace {

namespace fs = std::filesystem;
using morv::testing::ChildResult;
using patchtst::N_VARS;
using patchtst::PRED_LEN;
using patchtst::SEQ_LEN;

// These values come from macros the build has to define. Children start in the test's own folder,
// so the block folder must be an absolute path: paths built from it are passed to them as
// arguments.
const std::string FORECAST = MORV_FORECAST;
const std::string PATCHTST = MORV_PATCHTST;
const std::string BLOCK_FORECAST = BLOCK_FORECAST_TOOL;
const fs::path BUILT_IN_BLOCKS = PARAMS_DIR;

const std::string USAGE =
    "usage: morv-forecast {--data {ETTh1|ETTh2} | --params NET} --windows FILE --vars K [--horizon H] "
    "[--threads T] --out FILE\n"
    "FILE: raw little-endian f32, n x 336 x K; output: raw little-endian f32, n x H x K (H 1 to the network's "
    "horizon, default all of it: 96 unless NET was trained for fewer)\n"
    "NET: a canonical parameter block (81923 little-endian f32) or a network file of morv-train's\n";

using Series = std::vector<float>;  // 336 steps

// A file that cannot be opened gives an empty string, not an error, so callers check the size or
// compare with contents known not to be empty.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Integer division drops bytes that do not fill a last float: 10 bytes give 2 values. The bytes
// are taken in the host's order, so the tests expect a little-endian machine.
std::vector<float> read_floats(const fs::path& path) {
    const std::string bytes = read_file(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

void write_floats(const fs::path& path, const std::vector<float>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()),
               static_cast<std::streamsize>(values.size() * sizeof(float)));
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every variable of the special windows (NaN, infinity, zeros, huge values among
// them) and of the ordinary ones, one series each.
std::vector<Series> series_pool() {
    std::vector<std::vector<float>> windows;
    for (const auto& w : patchtst::testing::special_windows()) {
        windows.push_back(w.values);
    }
    for (std::size_t k = 0; k < 6; ++k) {
        windows.push_back(patchtst::testing::ordinary_window(k));
    }
    // A window is stored step by step, with its variables side by side, so one series is picked
    // out with a stride of N_VARS. With 7 variables, step 2 of variable 3 is value 2 * 7 + 3 = 17.
    // The pool keeps window order, then variable order, which makes series numbers stable between
    // calls.
    std::vector<Series> pool;
    for (const auto& w : windows) {
        for (std::size_t v = 0; v < N_VARS; ++v) {
            Series s(SEQ_LEN);
            for (std::size_t t = 0; t < SEQ_LEN; ++t) {
                s[t] = w[t * N_VARS + v];
            }
            pool.push_back(std::move(s));
        }
    }
    return pool;
}

// Keeps one scratch folder and one pool of series for the whole suite. Tests number series through
// series(), so series s is the same data in a windows file of any shape and in the reference's
// file; that is what lets forecasts from different layouts be compared. Files stay in the folder
// between tests, so a test writes its own inputs, apart from generated.bin, and removes old
// outputs where a stale one could pass for new.
class Forecast : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes running at the same time out of each other's folder.
        dir_ = fs::temp_directory_path() / ("morv-forecast-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        pool_ = series_pool();
        // Written once here because several tests use it as a sound block that belongs to no
        // built-in network. None of them may change it.
        write_floats(dir_ / "generated.bin", patchtst::testing::generated_block(2352));
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // The child's working directory is dir_, so tests pass bare file names, and the expected error
    // messages can hold those names without the temporary path.
    static ChildResult run(const std::string& program, std::vector<std::string> args) {
        return morv::testing::run_program_in(dir_.string(), program, std::move(args));
    }

    // Series s of n windows of k: the pool's series, counted round it.
    static const Series& series(std::size_t s) { return pool_[s % pool_.size()]; }

    // n windows of k series, [n][336][k], written to `name`.
    static void write_windows(const std::string& name, std::size_t n, std::size_t k) {
        std::vector<float> x(n * SEQ_LEN * k);
        for (std::size_t s = 0; s < n * k; ++s) {
            for (std::size_t t = 0; t < SEQ_LEN; ++t) {
                // Series s goes to window s / k, slot s % k. With k = 4, series 6 is slot 2 of
                // window 1, and its step 2 lands at 1 * 336 * 4 + 2 * 4 + 2 = 1354.
                x[s / k * SEQ_LEN * k + t * k + s % k] = series(s)[t];
            }
        }
        write_floats(dir_ / name, x);
    }

    // What the reference gives each of the first `count` series, [count][96]: the
    // series laid seven to a window, in the slots from last to first and the spare
    // slots holding other series of the pool, so that neither the slot nor the
    // neighbours may matter.
    // The reference's arguments name its windows file IN and its forecast file OUT.
    static std::vector<Series> reference(std::size_t count, const std::vector<std::string>& program_and_args) {
        // Rounds up to whole windows: 36 series need (36 + 6) / 7 = 6 windows, whose 42 slots
        // leave 6 spare.
        const std::size_t windows = (count + N_VARS - 1) / N_VARS;
        std::vector<float> x(windows * SEQ_LEN * N_VARS);
        for (std::size_t i = 0; i < windows * N_VARS; ++i) {
            // The loop runs over all slots, not just count, so the last window is full. For a
            // count of 36, slots 36 to 41 take series 47 to 52, counted round the pool.
            const Series& s = i < count ? series(i) : series(i + 11);
            // Reverses the order inside a window: series 0 goes to slot 6, series 6 to slot 0, and
            // series 7 to slot 6 of the next window. The read-back below must use the same
            // formula.
            const std::size_t slot = N_VARS - 1 - i % N_VARS;
            for (std::size_t t = 0; t < SEQ_LEN; ++t) {
                x[i / N_VARS * SEQ_LEN * N_VARS + t * N_VARS + slot] = s[t];
            }
        }
        write_floats(dir_ / "reference_in.bin", x);
        // The first element is the program itself, so the list must not be empty.
        std::vector<std::string> args(program_and_args.begin() + 1, program_and_args.end());
        for (std::string& a : args) {
            // Only an argument that is exactly IN or OUT is replaced; others, such as a block's
            // file name, pass through.
            a = a == "IN" ? "reference_in.bin" : a == "OUT" ? "reference_out.bin" : a;
        }
        // Without this, a reference run that failed to write would leave the previous network's
        // forecasts to be read as its own.
        fs::remove(dir_ / "reference_out.bin");
        const ChildResult r = run(program_and_args.front(), args);
        // The ASSERT macros return without a value, so they cannot be used in a function that
        // returns one. After a failure here the code goes on, and the lines below have to cope
        // with a missing file.
        EXPECT_EQ(r.exit_status, 0) << r.err;
        const std::vector<float> y = read_floats(dir_ / "reference_out.bin");
        EXPECT_EQ(y.size(), windows * PRED_LEN * N_VARS);
        std::vector<Series> forecasts(count, Series(PRED_LEN));
        // The size test in the loop condition prevents reads past the end of y when the reference
        // run failed; the forecasts then stay zero and the failure is already recorded.
        for (std::size_t i = 0; i < count && y.size() == windows * PRED_LEN * N_VARS; ++i) {
            const std::size_t slot = N_VARS - 1 - i % N_VARS;
            for (std::size_t t = 0; t < PRED_LEN; ++t) {
                forecasts[i][t] = y[i / N_VARS * PRED_LEN * N_VARS + t * N_VARS + slot];
            }
        }
        return forecasts;
    }

    // Static because GoogleTest makes a new fixture object for each test, while these are filled
    // once for the suite and used by static helpers.
    static inline fs::path dir_;
    static inline std::vector<Series> pool_;
};

// Compares representations, since == would call a NaN different from itself and 0.0 equal to -0.0.
// The pool holds series with NaN and infinity, so forecasts need a comparison that also works for
// such values.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The network by each of its sources, against a reference that takes windows
// of seven: morv-patchtst for a built-in network and for its own block, the
// test tool that runs a block's forward pass alone for a block of no program.
struct NetworkCase {
    std::string name;
    std::vector<std::string> network;    // morv-forecast's options
    // Element 0 is the program to start. IN and OUT among the rest are filled in by reference().
    std::vector<std::string> reference;  // the program and its arguments
    // The dataset's name, or the path just as it was given to --params.
    std::string shown;                   // data= in the summary
};

TEST_F(Forecast, EachSeriesGetsTheReferenceBitsForAnyCountHorizonAndThreads) {
    const std::string etth2_block = (BUILT_IN_BLOCKS / "etth2.bin").string();
    const std::vector<NetworkCase> networks = {
        {"built-in ETTh1",
         {"--data", "ETTh1"},
         {PATCHTST, "--data", "ETTh1", "--windows", "IN", "--out", "OUT"},
         "ETTh1"},
        {"ETTh2's block",
         {"--params", etth2_block},
         {PATCHTST, "--data", "ETTh2", "--windows", "IN", "--out", "OUT"},
         etth2_block},
        {"generated block",
         {"--params", "generated.bin"},
         {BLOCK_FORECAST, "unrolled", "generated.bin", "IN", "OUT"},
         "generated.bin"},
    };
    // 12 series do not fill their second pass; 5 windows of one series share one.
    const struct { std::size_t k, n; } shapes[] = {{1, 5}, {4, 3}, {7, 3}, {12, 3}};
    for (const NetworkCase& network : networks) {
        const std::vector<Series> expected = reference(36, network.reference);
        for (const auto [k, n] : shapes) {
            write_windows("w.bin", n, k);
            for (const std::size_t h : {std::size_t{96}, std::size_t{1}, std::size_t{37}}) {
                for (const std::string threads : {"1", "3"}) {
                    SCOPED_TRACE(network.name + ", K " + std::to_string(k) + ", H " + std::to_string(h) + ", threads " +
                                 threads);
                    fs::remove(dir_ / "f.bin");
                    std::vector<std::string> args = network.network;
                    for (const std::string& a :
                         {std::string("--windows"), std::string("w.bin"), std::string("--vars"), std::to_string(k),
                          std::string("--horizon"), std::to_string(h), std::string("--threads"), threads,
                          std::string("--out"), std::string("f.bin")}) {
                        args.push_back(a);
                    }
                    const ChildResult r = run(FORECAST, args);
                    ASSERT_EQ(r.exit_status, 0) << r.err;
                    EXPECT_TRUE(r.out.empty());
                    EXPECT_TRUE(std::regex_match(
                        r.err, std::regex("morv-forecast data=" + network.shown + " windows=" + std::to_string(n) +
                                          " threads=" + threads + " repeats=1 predict_ms=[0-9]+\\.[0-9]{3}\n")))
                        << r.err;
                    const std::vector<float> y = read_floats(dir_ / "f.bin");
                    ASSERT_EQ(y.size(), n * h * k);
                    std::size_t differing = 0;
                    for (std::size_t s = 0; s < n * k; ++s) {
                        for (std::size_t t = 0; t < h; ++t) {
                            differing += !same_bits(y[s / k * h * k + t * k + s % k], expected[s][t]);
                        }
                    }
                    EXPECT_EQ(differing, 0u);
                }
            }
        }
    }
}

// The network's value where its members' are `values`: their mean, summed in
// the members' order in single precision.
float mean_of(const std::vector<float>& values) {
    float sum = 0.0f;
    for (const float v : values) {
        sum += v;
    }
    return sum / static_cast<float>(values.size());
}

// A network file's members each run alone by the block tool, their forecasts
// combined by the mean above: the bits of every series, at every thread count,
// and by default for the steps the network was trained for. One member is its
// block, NaNs and all, without a combination.
TEST_F(Forecast, ANetworkOfSeveralMembersGivesTheMeanOfItsMembersForecasts) {
    std::vector<std::vector<float>> blocks;
    std::vector<std::vector<Series>> alone;  // [member][series][96]
    for (const std::uint32_t seed : {41u, 42u, 43u}) {
        blocks.push_back(patchtst::testing::generated_block(seed));
        const std::string name = "member" + std::to_string(seed) + ".bin";
        write_floats(dir_ / name, blocks.back());
        alone.push_back(reference(36, {BLOCK_FORECAST, "unrolled", name, "IN", "OUT"}));
    }
    const struct {
        std::string name;
        std::size_t members;
        std::uint32_t horizon;
        std::string record;
    } networks[] = {
        {"one member with a record", 1, 96, R"({"epochs": 1})"},
        {"two members", 2, 96, ""},
        {"three members trained for 24 steps", 3, 24, R"({"loss": "mse"})"},
    };
    const struct { std::size_t k, n; } shapes[] = {{1, 5}, {12, 3}};
    for (const auto& network : networks) {
        const std::vector<std::vector<float>> members(blocks.begin(), blocks.begin() + network.members);
        write_bytes(dir_ / "net.bin", patchtst::testing::network_file_bytes(members, network.horizon, network.record));
        for (const auto [k, n] : shapes) {
            write_windows("w.bin", n, k);
            for (const std::size_t h : {std::size_t{0}, std::size_t{7}}) {  // 0: no --horizon
                const std::size_t steps = h == 0 ? network.horizon : h;
                for (const std::string threads : {"1", "2", "3"}) {
                    SCOPED_TRACE(network.name + ", K " + std::to_string(k) + ", H " + std::to_string(h) + ", threads " +
                                 threads);
                    fs::remove(dir_ / "f.bin");
                    std::vector<std::string> args = {"--params",        "net.bin",   "--windows", "w.bin", "--vars",
                                                     std::to_string(k), "--threads", threads,     "--out", "f.bin"};
                    if (h != 0) {
                        args.insert(args.end(), {"--horizon", std::to_string(h)});
                    }
                    const ChildResult r = run(FORECAST, args);
                    ASSERT_EQ(r.exit_status, 0) << r.err;
                    EXPECT_TRUE(std::regex_match(
                        r.err, std::regex("morv-forecast data=net\\.bin windows=" + std::to_string(n) +
                                          " threads=" + threads + " repeats=1 predict_ms=[0-9]+\\.[0-9]{3}\n")))
                        << r.err;
                    const std::vector<float> y = read_floats(dir_ / "f.bin");
                    ASSERT_EQ(y.size(), n * steps * k);
                    std::size_t differing = 0;
                    for (std::size_t s = 0; s < n * k; ++s) {
                        for (std::size_t t = 0; t < steps; ++t) {
                            std::vector<float> values;
                            for (std::size_t m = 0; m < network.members; ++m) {
                                values.push_back(alone[m][s][t]);
                            }
                            const float expected = network.members == 1 ? values[0] : mean_of(values);
                            differing += !same_bits(y[s / k * steps * k + t * k + s % k], expected);
                        }
                    }
                    EXPECT_EQ(differing, 0u);
                    const std::string record = read_file(dir_ / "f.bin.forecast.json");
                    EXPECT_NE(record.find("\"members\": " + std::to_string(network.members) + ","), std::string::npos)
                        << record;
                    EXPECT_NE(record.find("\"horizon\": " + std::to_string(steps) + ","), std::string::npos) << record;
                }
            }
        }
    }
}

// For seven series a window and the full horizon the file is morv-patchtst's, byte for byte.
TEST_F(Forecast, SevenSeriesAWindowGiveMorvPatchtstsFile) {
    write_windows("seven.bin", 5, 7);
    const ChildResult program = run(PATCHTST, {"--data", "ETTh2", "--windows", "seven.bin", "--out", "program.bin"});
    ASSERT_EQ(program.exit_status, 0) << program.err;
    for (const std::vector<std::string>& network :
         {std::vector<std::string>{"--data", "etth2"}, {"--params", (BUILT_IN_BLOCKS / "etth2.bin").string()}}) {
        SCOPED_TRACE(network[1]);
        std::vector<std::string> args = {"--out",     "mine.bin",  "--vars",    "7",
                                         "--windows", "seven.bin", "--threads", "3"};
        args.insert(args.begin(), network.begin(), network.end());
        const ChildResult r = run(FORECAST, args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_TRUE(read_file(dir_ / "mine.bin") == read_file(dir_ / "program.bin"));
    }
}

// zlib's CRC-32, bit by bit: the record's is table-driven.
std::uint32_t bitwise_crc32(const std::string& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char b : bytes) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
        // sign-extended and flip the upper 24 bits of c as well.
        c ^= static_cast<unsigned char>(b);
        for (int bit = 0; bit < 8; ++bit) {
            // 0 - (c & 1) is all ones when the low bit is set and zero when it is not, so the
            // polynomial is applied only for a set bit, without a branch. The low bit has to be
            // read from c before the shift, as it is here.
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    // The final inversion undoes the all-ones start for empty input, whose checksum is 0.
    return ~c;
}

// Windows may come through a pipe, read to its end; a forecast file gets a record
// beside it of what it holds, and a file that is not regular gets none.
TEST_F(Forecast, WindowsFromAPipeAndARecordBesideTheForecasts) {
    write_windows("q\"three4.bin", 3, 4);
    const ChildResult file = run(FORECAST, {"--data", "ETTh1", "--windows", "q\"three4.bin", "--vars", "4", "--horizon",
                                            "24", "--out", "file.bin"});
    ASSERT_EQ(file.exit_status, 0) << file.err;
    const std::string forecasts = read_file(dir_ / "file.bin");
    ASSERT_EQ(forecasts.size(), 3u * 24 * 4 * sizeof(float));
    EXPECT_EQ(read_file(dir_ / "file.bin.forecast.json"),
              "{\"program\": \"morv-forecast\", \"network\": \"ETTh1\", \"members\": 1, \"windows_file\": "
              "\"q\\\"three4.bin\", "
              "\"windows\": 3, \"vars\": 4, \"horizon\": 24, \"bytes\": 1152, \"crc32\": " +
                  std::to_string(bitwise_crc32(forecasts)) + "}\n");

    const ChildResult piped = run("/bin/sh", {"-c", "cat '" + (dir_ / "q\"three4.bin").string() + "' | " + FORECAST +
                                                        " --data ETTh1 --windows /dev/stdin --vars 4 --horizon 24"
                                                        " --out piped.bin"});
    ASSERT_EQ(piped.exit_status, 0) << piped.err;
    EXPECT_TRUE(read_file(dir_ / "piped.bin") == forecasts);
    EXPECT_NE(read_file(dir_ / "piped.bin.forecast.json").find("\"windows_file\": \"/dev/stdin\""), std::string::npos);

    const ChildResult nowhere =
        run(FORECAST, {"--data", "ETTh1", "--windows", "q\"three4.bin", "--vars", "4", "--out", "/dev/null"});
    ASSERT_EQ(nowhere.exit_status, 0) << nowhere.err;
    EXPECT_FALSE(fs::exists("/dev/null.forecast.json"));

    // A stream that is not whole windows is refused as a file is, with its size.
    const ChildResult part =
        run("/bin/sh", {"-c", "head -c 100 '" + (dir_ / "q\"three4.bin").string() + "' | " + FORECAST +
                                  " --data ETTh1 --windows /dev/stdin --vars 4 --out p.bin"});
    EXPECT_EQ(part.exit_status, 1);
    EXPECT_EQ(part.err, "error: /dev/stdin: size 100 is not a positive multiple of 5376\n");
}

// One command line that must fail, with the status and message it must fail with.
struct BadCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;  // a regular expression: the whole of standard error
};

TEST_F(Forecast, BadInputEndsTheRunAsTheProgramsDoAndLeavesNoOutput) {
    write_windows("two7.bin", 2, 7);  // 2 x 336 x 7 x 4 = 18816 bytes
    write_windows("one1.bin", 1, 1);
    std::ofstream(dir_ / "empty.bin", std::ios::binary).close();
    fs::create_directories(dir_ / "a_folder");
    write_floats(dir_ / "short.bin", std::vector<float>(2, 1.0f));
    std::vector<float> nan_block = patchtst::testing::generated_block(7);
    nan_block[3] = std::numeric_limits<float>::quiet_NaN();
    write_floats(dir_ / "nan.bin", nan_block);
    std::vector<float> long_block = patchtst::testing::generated_block(7);
    long_block.push_back(0.0f);
    write_floats(dir_ / "long.bin", long_block);

    // Network files of two members and their faults.
    using patchtst::testing::network_file_bytes;
    using patchtst::testing::network_header;
    const std::vector<std::vector<float>> pair = {patchtst::testing::generated_block(7),
                                                  patchtst::testing::generated_block(8)};
    const std::string net24 = network_file_bytes(pair, 24, R"({"a": 1})");  // 655412 bytes
    write_bytes(dir_ / "net24.bin", net24);
    std::string other_magic = net24;
    other_magic[0] = 'N';
    write_bytes(dir_ / "other_magic.bin", other_magic);
    write_bytes(dir_ / "no_members.bin", network_header(0, 24, 0) + net24.substr(net24.size() - 4 * 81923));
    write_bytes(dir_ / "horizon97.bin", network_header(2, 97, 0) + net24.substr(28));
    write_bytes(dir_ / "short_member.bin", net24.substr(0, net24.size() - 4));
    write_bytes(dir_ / "nan_member.bin", network_file_bytes({pair[0], nan_block, pair[1]}, 96, ""));

    fs::create_symlink("generated.bin", dir_ / "block_link.bin");
    fs::copy_file(dir_ / "one1.bin", dir_ / "w.forecast.json");
    const std::string block_before = read_file(dir_ / "generated.bin");
    const std::string windows_before = read_file(dir_ / "one1.bin");
    const std::string usage = std::regex_replace(USAGE, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    const std::string W = "one1.bin";
    // A file that is neither a block nor a network file, before its length.
    const std::string neither =
        R"(a parameter block is 327692 bytes \(81923 float32 values\), a network file begins MORVNET1; this file has )";
    const std::vector<BadCase> cases = {
        {"neither --data nor --params", {"--windows", W, "--vars", "1", "--out", "f.bin"}, 2, usage},
        {"both --data and --params",
         {"--data", "ETTh1", "--params", "generated.bin", "--windows", W, "--vars", "1", "--out", "f.bin"},
         2,
         usage},
        {"no --windows", {"--data", "ETTh1", "--vars", "1", "--out", "f.bin"}, 2, usage},
        {"no --vars", {"--data", "ETTh1", "--windows", W, "--out", "f.bin"}, 2, usage},
        {"no --out", {"--data", "ETTh1", "--windows", W, "--vars", "1"}, 2, usage},
        {"K 0", {"--data", "ETTh1", "--windows", W, "--vars", "0", "--out", "f.bin"}, 2, usage},
        {"K whose window overflows 64 bits",
         {"--data", "ETTh1", "--windows", W, "--vars", "18446744073709551615", "--out", "f.bin"},
         2,
         usage},
        {"K not a number", {"--data", "ETTh1", "--windows", W, "--vars", "7x", "--out", "f.bin"}, 2, usage},
        {"horizon 0", {"--data", "ETTh1", "--windows", W, "--vars", "1", "--horizon", "0", "--out", "f.bin"}, 2, usage},
        {"horizon 97",
         {"--data", "ETTh1", "--windows", W, "--vars", "1", "--horizon", "97", "--out", "f.bin"},
         2,
         usage},
        {"threads 0", {"--data", "ETTh1", "--windows", W, "--vars", "1", "--threads", "0", "--out", "f.bin"}, 2, usage},
        {"the programs' --repeats",
         {"--data", "ETTh1", "--windows", W, "--vars", "1", "--repeats", "2", "--out", "f.bin"},
         2,
         usage},
        {"an option without its value",
         {"--data", "ETTh1", "--windows", W, "--vars", "1", "--out", "f.bin", "--threads"},
         2,
         usage},
        {"a prefix of an option", {"--data", "ETTh1", "--windows", W, "--var", "1", "--out", "f.bin"}, 2, usage},
        {"unknown network",
         {"--data", "ETTh3", "--windows", W, "--vars", "1", "--out", "f.bin"},
         1,
         R"(error: unknown dataset ETTh3 \(expected one of ETTh1, ETTh2\)
)"},
        {"missing block",
         {"--params", "missing.bin", "--windows", W, "--vars", "1", "--out", "f.bin"},
         1,
         R"(error: missing\.bin: No such file or directory \(os error 2\)
)"},
        {"a folder for a block",
         {"--params", "a_folder", "--windows", W, "--vars", "1", "--out", "f.bin"},
         1,
         R"(error: a_folder: Is a directory \(os error 21\)
)"},
        {"a short block",
         {"--params", "short.bin", "--windows", W, "--vars", "1", "--out", "f.bin"},
         1,
         "error: short\\.bin: " + neither + "8\n"},
        {"a long block",
         {"--params", "long.bin", "--windows", W, "--vars", "1", "--out", "f.bin"},
         1,
         "error: long\\.bin: " + neither + "327696\n"},
        {"a block with a NaN",
         {"--params", "nan.bin", "--windows", W, "--vars", "1", "--out", "f.bin"},
         1,
         "error: nan\\.bin: [^\n]*not finite[^\n]*\n"},
        {"a network file of another magic",
         {"--params", "other_magic.bin", "--windows", W, "--vars", "1", "--out", "f.bin"},
         1,
         "error: other_magic\\.bin: " + neither + "655412\n"},
        {"a network file of no members",
         {"--params", "no_members.bin", "--windows", W, "--vars", "1", "--out", "f.bin"},
         1,
         R"(error: no_members\.bin: a network file holds 1 to 64 members; this one says 0
)"},
        {"a network file trained for 97 steps",
         {"--params", "horizon97.bin", "--windows", W, "--vars", "1", "--out", "f.bin"},
         1,
         R"(error: horizon97\.bin: a network file's horizon is 1 to 96 steps; this one says 97
)"},
        {"a network file short of a value",
         {"--params", "short_member.bin", "--windows", W, "--vars", "1", "--out", "f.bin"},
         1,
         R"(error: short_member\.bin: a network file of 2 members with a record of 8 bytes is 655412 bytes; )"
         R"(this one has 655408
)"},
        {"a member with a NaN",
         {"--params", "nan_member.bin", "--windows", W, "--vars", "1", "--out", "f.bin"},
         1,
         R"(error: nan_member\.bin: member 2 of 3: value 3 is not finite
)"},
        {"a horizon past the network's",
         {"--params", "net24.bin", "--windows", W, "--vars", "1", "--horizon", "25", "--out", "f.bin"},
         1,
         R"(error: net24\.bin: --horizon 25 is beyond the 24 steps this network was trained for
)"},
        // Found before the windows are read.
        {"a horizon past the network's, windows missing too",
         {"--params", "net24.bin", "--windows", "none.bin", "--vars", "1", "--horizon", "96", "--out", "f.bin"},
         1,
         R"(error: net24\.bin: --horizon 96 is beyond the 24 steps this network was trained for
)"},
        // 2 windows of 7 are 18816 bytes: no whole number of windows of 5 (6720 bytes each).
        {"windows not whole for K",
         {"--data", "ETTh1", "--windows", "two7.bin", "--vars", "5", "--out", "f.bin"},
         1,
         R"(error: two7\.bin: size 18816 is not a positive multiple of 6720
)"},
        {"empty windows file",
         {"--data", "ETTh1", "--windows", "empty.bin", "--vars", "1", "--out", "f.bin"},
         1,
         R"(error: empty\.bin: size 0 is not a positive multiple of 1344
)"},
        {"missing windows file",
         {"--data", "ETTh1", "--windows", "none.bin", "--vars", "1", "--out", "f.bin"},
         1,
         R"(error: none\.bin: No such file or directory \(os error 2\)
)"},
        // Unlike the programs, an output that cannot be made is found before any work.
        {"out into a missing folder",
         {"--data", "ETTh1", "--windows", W, "--vars", "1", "--out", "no_folder/f.bin"},
         1,
         R"(error: no_folder/f\.bin: No such file or directory \(os error 2\)
)"},
        {"out into a missing folder, windows missing too",
         {"--data", "ETTh1", "--windows", "none.bin", "--vars", "1", "--out", "no_folder/f.bin"},
         1,
         R"(error: no_folder/f\.bin: No such file or directory \(os error 2\)
)"},
        {"out a folder",
         {"--data", "ETTh1", "--windows", W, "--vars", "1", "--out", "a_folder"},
         1,
         R"(error: a_folder: Is a directory \(os error 21\)
)"},
        {"out the windows file",
         {"--data", "ETTh1", "--windows", W, "--vars", "1", "--out", W},
         1,
         R"(error: one1\.bin is also the input
)"},
        {"out the block, through a link",
         {"--params", "generated.bin", "--windows", W, "--vars", "1", "--out", "block_link.bin"},
         1,
         R"(error: block_link\.bin is also the input
)"},
        {"out's record the windows file",
         {"--data", "ETTh1", "--windows", "w.forecast.json", "--vars", "1", "--out", "w"},
         1,
         R"(error: w\.forecast\.json is also the input
)"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "f.bin");
        const ChildResult r = run(FORECAST, c.args);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "f.bin"));
        EXPECT_FALSE(fs::exists(dir_ / "f.bin.forecast.json"));
        EXPECT_FALSE(fs::exists(dir_ / "no_folder"));
        EXPECT_EQ(read_file(dir_ / "generated.bin"), block_before);
        EXPECT_EQ(read_file(dir_ / "net24.bin"), net24);
        EXPECT_EQ(read_file(dir_ / "one1.bin"), windows_before);
    }
}

// Options come in any order and the last value wins, as the programs take theirs:
// a later --vars 7 over an earlier --vars 5 reads the windows file as whole.
TEST_F(Forecast, TheLastValueOfAnOptionWins) {
    // Written again here, so the test does not depend on another one having run first.
    write_windows("two7.bin", 2, 7);
    // Each repeated option starts with a value that would change the result: ETTh3 is unknown, and
    // 18816 bytes are not whole windows of 5 series.
    const ChildResult r = run(FORECAST, {"--out", "f.bin", "--horizon", "5", "--vars", "5", "--data", "ETTh3",
                                         "--windows", "two7.bin", "--horizon", "96", "--data", "ETTh1", "--vars", "7"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // 2 * 96 * 7 * 4 = 5376 bytes; the earlier horizon of 5 would have given 280.
    EXPECT_EQ(read_file(dir_ / "f.bin").size(), 2 * PRED_LEN * N_VARS * sizeof(float));
}

}  // namespace
}  // namespace morv
