// morv-forecast run as a child process: bad command lines and files end the run as
// the programs end theirs, and options come in any order.
#include "forecast_fixture.hpp"

namespace morv::forecast_testing {
namespace {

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
    write_windows("two7.bin", 2, 7);
    const ChildResult r = run(FORECAST, {"--out", "f.bin", "--horizon", "5", "--vars", "5", "--data", "ETTh3",
                                         "--windows", "two7.bin", "--horizon", "96", "--data", "ETTh1", "--vars", "7"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(dir_ / "f.bin").size(), 2 * PRED_LEN * N_VARS * sizeof(float));
}

}  // namespace
}  // namespace morv::forecast_testing
