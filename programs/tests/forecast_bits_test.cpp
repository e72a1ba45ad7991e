// morv-forecast run as a child process: each series' forecast is the bits that
// morv-patchtst gives a window holding that series, whatever the number of series
// a window, the horizon, the thread count and where the network comes from; the mean
// of a network's members; and the record beside the forecasts.
#include "forecast_fixture.hpp"

namespace morv::forecast_testing {
namespace {

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The network by each of its sources, against a reference that takes windows
// of seven: morv-patchtst for a built-in network and for its own block, the
// test tool that runs a block's forward pass alone for a block of no program.
struct NetworkCase {
    std::string name;
    std::vector<std::string> network;    // morv-forecast's options
    std::vector<std::string> reference;  // the program and its arguments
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
        c ^= static_cast<unsigned char>(b);
        for (int bit = 0; bit < 8; ++bit) {
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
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

    // A standard output sent to a file is still no file of its own name: no record in /dev.
    for (const std::string out : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        const ChildResult redirected = run(
            "/bin/sh", {"-c", FORECAST + " --data ETTh1 --windows '" + (dir_ / "q\"three4.bin").string() +
                                  "' --vars 4 --horizon 24 --out " + out + " > '" + (dir_ / "out.bin").string() + "'"});
        ASSERT_EQ(redirected.exit_status, 0) << out << ": " << redirected.err;
        EXPECT_TRUE(read_file(dir_ / "out.bin") == forecasts) << out;
        const std::string beside = out + ".forecast.json";
        EXPECT_FALSE(fs::exists(beside)) << beside;
        std::error_code ignored;
        fs::remove(beside, ignored);  // what the fault left, so that a rerun starts clean
    }

    // A stream that is not whole windows is refused as a file is, with its size.
    const ChildResult part =
        run("/bin/sh", {"-c", "head -c 100 '" + (dir_ / "q\"three4.bin").string() + "' | " + FORECAST +
                                  " --data ETTh1 --windows /dev/stdin --vars 4 --out p.bin"});
    EXPECT_EQ(part.exit_status, 1);
    EXPECT_EQ(part.err, "error: /dev/stdin: size 100 is not a positive multiple of 5376\n");
}

}  // namespace
}  // namespace morv::forecast_testing
