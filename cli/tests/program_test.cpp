// fake-forecaster run as a child process: the driver's command line, files, messages and statuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "forecaster_harness.hpp"

namespace morv::testing {
namespace {

namespace fs = std::filesystem;

// The largest 64-bit unsigned value as text: it is passed to --threads and must come back
// unchanged in the summary line.
const std::string MAX_U64 = "18446744073709551615";

// Collects bare names, not paths, in a set, so the order in which the directory is read does not
// matter. Comparing the whole set finds leftover files as well as missing ones. Subdirectories are
// not entered, and a link is listed under its own name.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Each case must end with status 2, exactly the usage text on standard error and nothing on
// standard output.
TEST_F(ForecasterTest, CommandLineErrorsPrintTheUsageTextWithStatus2) {
    // An option takes the next argument as its value whatever it looks like. In "data swallows
    // --windows" the dataset becomes "--windows" and w.bin is left over as a positional argument.
    // Values are checked as they come, so a bad --threads fails even when a good one follows,
    // while for two well-formed values the later one counts, as with --repeats 2 and then 0.
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"no arguments", {}},
        {"help", {"--help"}},
        {"joined with equals", {"--data=ETTh1"}},
        {"joined with equals among valid", {"--data=ETTh1", "--windows", "w.bin"}},
        {"option names are case-sensitive", {"--DATA", "ETTh1", "--windows", "w.bin"}},
        {"short option", {"-d", "ETTh1", "--windows", "w.bin"}},
        {"positional argument", {"--data", "ETTh1", "--windows", "w.bin", "extra"}},
        {"trailing option", {"--data", "ETTh1", "--windows", "w.bin", "--out"}},
        {"unknown option", {"--data", "ETTh1", "--windows", "w.bin", "--thread", "2"}},
        {"data swallows --windows", {"--data", "--windows", "w.bin"}},
        {"threads 0", {"--data", "ETTh1", "--windows", "w.bin", "--threads", "0", "--out", "f.bin"}},
        {"threads 000", {"--data", "ETTh1", "--windows", "w.bin", "--threads", "000"}},
        {"threads -1", {"--data", "ETTh1", "--windows", "w.bin", "--threads", "-1"}},
        {"threads 1.5", {"--data", "ETTh1", "--windows", "w.bin", "--threads", "1.5"}},
        {"threads with a trailing space", {"--data", "ETTh1", "--windows", "w.bin", "--threads", "8 "}},
        {"threads 2^64", {"--data", "ETTh1", "--windows", "w.bin", "--threads", "18446744073709551616"}},
        {"threads empty", {"--data", "ETTh1", "--windows", "w.bin", "--threads", ""}},
        {"threads lone plus", {"--data", "ETTh1", "--windows", "w.bin", "--threads", "+"}},
        {"a bad value is not rescued by a later one",
         {"--threads", "x", "--data", "ETTh1", "--windows", "w.bin", "--threads", "2"}},
        {"a later zero overrides", {"--repeats", "2", "--data", "ETTh1", "--windows", "w.bin", "--repeats", "0"}},
        {"repeats 0", {"--data", "ETTh1", "--windows", "w.bin", "--repeats", "0"}},
        {"missing --data", {"--windows", "w.bin"}},
        {"missing --windows", {"--data", "ETTh1"}},
        // The command line is checked before the file is looked at.
        {"missing --data, missing file", {"--windows", "missing.bin", "--out", "f.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult result = run_forecaster(c.args);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.err, USAGE);
        EXPECT_EQ(result.out, "");
    }
    // One check after the loop covers all cases: several of them name f.bin as output, and none
    // may have created it or anything else.
    EXPECT_EQ(listing(dir()), std::set<std::string>{"w.bin"});
}

// What reading a directory as windows file reports: its size, or the read error when the size
// happens to be a multiple of a window.
std::string directory_error(const fs::path& path) {
    struct stat st {};
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this
    // function returns a string.
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The size of a directory depends on the file system, so the expected text is worked out at
    // run time. A size of 4096 is no multiple of 9408 and gives the size message; so does 0, which
    // the first condition keeps out of the read error.
    return size != 0 && size % 9408 == 0 ? "Is a directory (os error 21)"
                                         : "size " + std::to_string(size) + " is not a positive multiple of 9408";
}

TEST_F(ForecasterTest, RuntimeFailuresPrintOneErrorLineWithStatus1) {
    fs::create_directory(dir() / "sub");
    int fifo_writer = -1;
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> args;
        std::string err;  // predict_ms masked
    } cases[] = {
        {"missing windows file",
         {},
         {"--data", "ETTh1", "--windows", "missing.bin", "--out", "f.bin"},
         "error: missing.bin: No such file or directory (os error 2)\n"},
        {"empty windows file",
         [&] { write_bytes(dir() / "empty.bin", 0); },
         {"--data", "ETTh1", "--windows", "empty.bin"},
         "error: empty.bin: size 0 is not a positive multiple of 9408\n"},
        {"one byte over a window",
         [&] { write_bytes(dir() / "odd.bin", 9409); },
         {"--data", "ETTh1", "--windows", "odd.bin"},
         "error: odd.bin: size 9409 is not a positive multiple of 9408\n"},
        {"one byte short of two windows",
         [&] { write_bytes(dir() / "odd.bin", 2 * 9408 - 1); },
         {"--data", "ETTh1", "--windows", "odd.bin"},
         "error: odd.bin: size 18815 is not a positive multiple of 9408\n"},
        {"directory as windows file",
         {},
         {"--data", "ETTh1", "--windows", "sub"},
         "error: sub: " + directory_error(dir() / "sub") + "\n"},
        {"named pipe as windows file",
         [&] {
             ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);
             // A writer, so that the child's open does not wait for one.
             fifo_writer = ::open((dir() / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(fifo_writer, 0);
             ASSERT_EQ(::write(fifo_writer, "data", 4), 4);
         },
         {"--data", "ETTh1", "--windows", "fifo"},
         "error: fifo: size 0 is not a positive multiple of 9408\n"},
        {"unknown dataset with missing windows file reports the file",
         {},
         {"--data", "Nope", "--windows", "missing.bin"},
         "error: missing.bin: No such file or directory (os error 2)\n"},
        {"unknown dataset, as typed",
         {},
         {"--data", "etth1", "--windows", "w.bin", "--out", "f.bin"},
         "error: unknown dataset etth1 (expected one of ETTh1, ETTh2)\n"},
        {"worker threads cannot start",
         {},
         {"--data", "FAILTHREADS", "--windows", "w.bin", "--threads", "5", "--out", "f.bin"},
         "error: cannot start 5 worker threads: Resource temporarily unavailable (os error 11)\n"},
        {"forecast file in a missing directory: summary first",
         {},
         {"--data", "ETTh1", "--windows", "w.bin", "--out", "nodir/f.bin"},
         masked_summary("ETTh1", WINDOWS, "1", 1) + "error: nodir/f.bin: No such file or directory (os error 2)\n"},
        {"forecast path is a directory",
         [&] { fs::create_directory(dir() / "outdir"); },
         {"--data", "ETTh1", "--windows", "w.bin", "--out", "outdir"},
         masked_summary("ETTh1", WINDOWS, "1", 1) + "error: outdir: Is a directory (os error 21)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prepare) {
            c.prepare();
        }
        const ChildResult result = run_forecaster(c.args);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(mask_predict_ms(result.err), c.err);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(dir() / "f.bin"));
    }
    if (fifo_writer >= 0) {
        ::close(fifo_writer);
    }
}

TEST_F(ForecasterTest, CompleteRunsPrintTheSummaryAndWriteTheForecasts) {
    constexpr std::uint32_t NAN_FILL = 0x7FC00000;
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> args;
        std::string summary;          // predict_ms masked
        std::string out;              // empty: no forecast file
        std::size_t windows;          // in the forecast file
        std::uint32_t calls;          // the stand-in's forecasts after this many calls; 0: the NaN fill
        std::set<std::string> files;  // the whole directory afterwards
    } cases[] = {
        {"without --out no file is written",
         {},
         {"--data", "ETTh1", "--windows", "w.bin"},
         masked_summary("ETTh1", 3, "1", 1),
         "",
         0,
         0,
         {"w.bin"}},
        {"with --out",
         {},
         {"--data", "ETTh2", "--windows", "w.bin", "--out", "f.bin"},
         masked_summary("ETTh2", 3, "1", 1),
         "f.bin",
         3,
         1,
         {"w.bin", "f.bin"}},
        {"one window",
         [&] { write_windows_file(dir() / "one.bin", 1); },
         {"--data", "ETTh1", "--windows", "one.bin", "--out", "f.bin"},
         masked_summary("ETTh1", 1, "1", 1),
         "f.bin",
         1,
         1,
         {"w.bin", "one.bin", "f.bin"}},
        {"options in any order",
         {},
         {"--out", "f.bin", "--repeats", "2", "--threads", "4", "--windows", "w.bin", "--data", "ETTh1"},
         masked_summary("ETTh1", 3, "4", 2),
         "f.bin",
         3,
         2,
         {"w.bin", "f.bin"}},
        {"the last value wins",
         [&] { write_windows_file(dir() / "other.bin", 5); },
         {"--data", "Nope", "--windows", "missing.bin", "--threads", "9", "--out", "a.bin", "--data", "ETTh1",
          "--windows", "other.bin", "--threads", "2", "--out", "b.bin"},
         masked_summary("ETTh1", 5, "2", 1),
         "b.bin",
         5,
         1,
         {"w.bin", "other.bin", "b.bin"}},
        {"a value may look like an option",
         {},
         {"--out", "--data", "--data", "ETTh1", "--windows", "w.bin"},
         masked_summary("ETTh1", 3, "1", 1),
         "--data",
         3,
         1,
         {"w.bin", "--data"}},
        {"through a link the file it leads to is replaced",
         [&] {
             write_bytes(dir() / "f.bin", 100);
             fs::create_symlink("f.bin", dir() / "l.bin");
         },
         {"--data", "ETTh1", "--windows", "w.bin", "--out", "l.bin"},
         masked_summary("ETTh1", 3, "1", 1),
         "f.bin",
         3,
         1,
         {"w.bin", "f.bin", "l.bin"}},
        {"a shorter existing forecast file is replaced",
         [&] { write_bytes(dir() / "f.bin", 10); },
         {"--data", "ETTh1", "--windows", "w.bin", "--out", "f.bin"},
         masked_summary("ETTh1", 3, "1", 1),
         "f.bin",
         3,
         1,
         {"w.bin", "f.bin"}},
        {"a longer existing forecast file is truncated",
         [&] { write_bytes(dir() / "f.bin", 100000); },
         {"--data", "ETTh1", "--windows", "w.bin", "--out", "f.bin"},
         masked_summary("ETTh1", 3, "1", 1),
         "f.bin",
         3,
         1,
         {"w.bin", "f.bin"}},
        {"threads +8",
         {},
         {"--data", "ETTh1", "--windows", "w.bin", "--threads", "+8"},
         masked_summary("ETTh1", 3, "8", 1),
         "",
         0,
         0,
         {"w.bin"}},
        {"threads 008",
         {},
         {"--data", "ETTh1", "--windows", "w.bin", "--threads", "008"},
         masked_summary("ETTh1", 3, "8", 1),
         "",
         0,
         0,
         {"w.bin"}},
        {"threads 2^64-1",
         {},
         {"--data", "ETTh1", "--windows", "w.bin", "--threads", MAX_U64},
         masked_summary("ETTh1", 3, MAX_U64, 1),
         "",
         0,
         0,
         {"w.bin"}},
        {"three repeats: the file holds the third call's forecasts",
         {},
         {"--data", "ETTh1", "--windows", "w.bin", "--repeats", "3", "--out", "f.bin"},
         masked_summary("ETTh1", 3, "1", 3),
         "f.bin",
         3,
         3,
         {"w.bin", "f.bin"}},
        {"slots predict leaves alone keep the NaN fill",
         {},
         {"--data", "KEEPFILL", "--windows", "w.bin", "--out", "f.bin"},
         masked_summary("KEEPFILL", 3, "1", 1),
         "f.bin",
         3,
         0,
         {"w.bin", "f.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_directory();
        if (c.prepare) {
            c.prepare();
        }
        const ChildResult result = run_forecaster(c.args);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(mask_predict_ms(result.err), c.summary);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(listing(dir()), c.files);
        EXPECT_TRUE(!fs::exists(dir() / "l.bin") || fs::is_symlink(dir() / "l.bin"));
        if (!c.out.empty()) {
            const std::vector<std::uint32_t> expected = c.calls == 0
                                                            ? std::vector<std::uint32_t>(c.windows * OUTPUT, NAN_FILL)
                                                            : expected_forecasts(c.windows, c.calls);
            EXPECT_EQ(read_words(dir() / c.out), expected);
        }
    }
}

TEST_F(ForecasterTest, NewForecastFileGetsMode0666LessUmask) {
    // The child inherits the mask of this process. 0666 less 022 gives 0644. The old mask is put
    // back before the first assertion, so that an early return cannot leave it changed for later
    // tests.
    const mode_t old_mask = ::umask(022);
    const ChildResult result = run_forecaster({"--data", "ETTh1", "--windows", "w.bin", "--out", "f.bin"});
    ::umask(old_mask);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    struct stat st {};
    ASSERT_EQ(::stat((dir() / "f.bin").c_str(), &st), 0);
    // The mode field also holds the file type; 0777 keeps just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ForecasterTest, StandardErrorWithoutReaderDoesNotKillTheRun) {
    // Writing the summary into a pipe nobody reads fails with EPIPE; the forecasts still follow.
    ChildSpec child;
    child.argv = {FAKE_FORECASTER, "--data", "ETTh1", "--windows", "w.bin", "--out", "f.bin"};
    child.cwd = dir().string();
    // The text on standard error cannot be checked in this run, so the proof is in the signal, the
    // status and the forecast file.
    child.stderr_to_closed_pipe = true;
    const ChildResult result = run_child(child);
    // A write to a pipe without a reader raises SIGPIPE, which by default ends the process; 0
    // means no signal ended the run.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_words(dir() / "f.bin"), expected_forecasts(WINDOWS, 1));
}

// The forecasts are written beside the file and renamed into place: a write that
// fails leaves the file that was there whole, or no file, and nothing beside it.
TEST_F(ForecasterTest, AForecastFilePastTheFileSizeLimitIsReportedAndLeavesTheOldFileWhole) {
    // 3 forecasts are 8064 bytes: the first write stops at the limit, the next fails with EFBIG.
    for (const std::size_t before : {std::size_t{0}, std::size_t{100}}) {
        // A value of 0 stands for no earlier file at all, not for an empty one; with 100 an old
        // file of that size must survive.
        SCOPED_TRACE(before);
        reset_directory();
        std::set<std::string> files{"w.bin"};
        if (before > 0) {
            write_bytes(dir() / "f.bin", before);
            files.insert("f.bin");
        }
        ChildSpec child;
        child.argv = {FAKE_FORECASTER, "--data", "ETTh1", "--windows", "w.bin", "--out", "f.bin"};
        child.cwd = dir().string();
        // About half of the 8064 bytes, so the failure comes in the middle of the output, after
        // some of it has been written.
        child.file_size_limit = 4096;
        const ChildResult result = run_child(child);
        // Passing the file size limit raises SIGXFSZ, which by default ends the process; the run
        // has to get past that to report the error and clean up.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_status, 1);
        // The summary still comes first: the forecasts were computed and only storing them failed.
        EXPECT_EQ(mask_predict_ms(result.err),
                  masked_summary("ETTh1", WINDOWS, "1", 1) + "error: f.bin: File too large (os error 27)\n");
        // The partly written temporary file must be gone, so only the names present before the run
        // may remain.
        EXPECT_EQ(listing(dir()), files);
        if (before > 0) {
            EXPECT_EQ(fs::file_size(dir() / "f.bin"), before);
        }
    }
}

TEST_F(ForecasterTest, AReplacedForecastFileKeepsItsMode) {
    write_bytes(dir() / "f.bin", 10);
    // 0600 differs from the 0644 a new file gets under the usual mask of 022. Since the output is
    // a new file renamed into place, the old mode survives only if it is carried over.
    fs::permissions(dir() / "f.bin", fs::perms::owner_read | fs::perms::owner_write);
    const ChildResult result = run_forecaster({"--data", "ETTh1", "--windows", "w.bin", "--out", "f.bin"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    struct stat st {};
    ASSERT_EQ(::stat((dir() / "f.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_words(dir() / "f.bin"), expected_forecasts(WINDOWS, 1));
}

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// A file of one name is replaced by a rename; one with other hard links is written in
// place, so that every name sees the new forecasts. /dev/stdout that is a regular file
// is that file, under both rules.
TEST_F(ForecasterTest, EveryNameOfTheForecastFileSeesTheNewForecasts) {
    const std::string shell_out =
        std::string("exec ") + FAKE_FORECASTER + " --data ETTh1 --windows w.bin --out /dev/stdout > f.bin";
    const struct {
        const char* name;
        std::vector<std::string> argv;  // run in dir()
        bool second_name;               // other.bin is a hard link to f.bin
        const char* symlink;            // a link to f.bin the run is given, or null
        bool in_place;                  // f.bin keeps its inode
    } cases[] = {
        {"a file of one name",
         {FAKE_FORECASTER, "--data", "ETTh1", "--windows", "w.bin", "--out", "f.bin"},
         false,
         nullptr,
         false},
        {"a file with a second name",
         {FAKE_FORECASTER, "--data", "ETTh1", "--windows", "w.bin", "--out", "f.bin"},
         true,
         nullptr,
         true},
        {"a link to a file with a second name",
         {FAKE_FORECASTER, "--data", "ETTh1", "--windows", "w.bin", "--out", "link.bin"},
         true,
         "link.bin",
         true},
        {"standard output that is a file of one name", {"/bin/sh", "-c", shell_out}, false, nullptr, false},
        {"standard output that is a file with a second name", {"/bin/sh", "-c", shell_out}, true, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_directory();
        write_bytes(dir() / "f.bin", 100);
        if (c.second_name) {
            fs::create_hard_link(dir() / "f.bin", dir() / "other.bin");
        }
        if (c.symlink != nullptr) {
            fs::create_symlink("f.bin", dir() / c.symlink);
        }
        const ino_t before = inode_of(dir() / "f.bin");
        ChildSpec child;
        child.argv = c.argv;
        child.cwd = dir().string();
        const ChildResult result = run_child(child);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(read_words(dir() / "f.bin"), expected_forecasts(WINDOWS, 1));
        if (c.second_name) {
            EXPECT_EQ(read_words(dir() / "other.bin"), expected_forecasts(WINDOWS, 1));
        }
        if (c.symlink != nullptr) {
            EXPECT_TRUE(fs::is_symlink(dir() / c.symlink));
        }
        EXPECT_EQ(inode_of(dir() / "f.bin") == before, c.in_place);
        for (const std::string& name : listing(dir())) {
            EXPECT_EQ(name.find(".part"), std::string::npos) << name;
        }
    }
}

// Written in place, a forecast file of several names is left partial by a write that
// fails: the run says so in the words of any failed write.
TEST_F(ForecasterTest, AFailedWriteInPlaceIsReportedAndLeavesNothingBeside) {
    write_bytes(dir() / "f.bin", 100);
    fs::create_hard_link(dir() / "f.bin", dir() / "other.bin");
    ChildSpec child;
    child.argv = {FAKE_FORECASTER, "--data", "ETTh1", "--windows", "w.bin", "--out", "f.bin"};
    child.cwd = dir().string();
    child.file_size_limit = 4096;
    const ChildResult result = run_child(child);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(mask_predict_ms(result.err),
              masked_summary("ETTh1", WINDOWS, "1", 1) + "error: f.bin: File too large (os error 27)\n");
    EXPECT_EQ(listing(dir()), (std::set<std::string>{"w.bin", "f.bin", "other.bin"}));
    // The forecasts' first 4096 bytes, through both names.
    std::vector<std::uint32_t> head = expected_forecasts(WINDOWS, 1);
    head.resize(4096 / 4);
    EXPECT_EQ(read_words(dir() / "f.bin"), head);
    EXPECT_EQ(read_words(dir() / "other.bin"), head);
}

// An output that is the windows file, by any path to it, is refused before the
// windows are read: the windows stay as they were.
TEST_F(ForecasterTest, AForecastFileThatIsTheWindowsFileIsRefused) {
    // Taken before any run, so that every later reading is compared with the untouched content.
    const std::vector<std::uint32_t> windows = read_words(dir() / "w.bin");
    fs::create_symlink("w.bin", dir() / "link.bin");
    fs::create_hard_link(dir() / "w.bin", dir() / "hard.bin");
    // Needed for "sub/../w.bin" to resolve, as each directory on a path has to exist.
    fs::create_directory(dir() / "sub");
    // Five names for one file. Comparing the texts would miss four of them, and even resolving
    // links would miss hard.bin, which is an equal second name for the same file.
    for (const std::string out : {"w.bin", "./w.bin", "link.bin", "hard.bin", "sub/../w.bin"}) {
        SCOPED_TRACE(out);
        const ChildResult result = run_forecaster({"--data", "ETTh1", "--windows", "w.bin", "--out", out});
        EXPECT_EQ(result.exit_status, 1);
        // The whole text is compared: the path appears as typed, and no summary comes before it
        // because the run stops before predicting.
        EXPECT_EQ(result.err, "error: " + out + " is also the input\n");
        EXPECT_EQ(read_words(dir() / "w.bin"), windows);
    }
    // Windows read through a link and written to the file itself.
    const ChildResult result = run_forecaster({"--data", "ETTh1", "--windows", "link.bin", "--out", "w.bin"});
    EXPECT_EQ(result.err, "error: w.bin is also the input\n");
    EXPECT_EQ(read_words(dir() / "w.bin"), windows);
}

}  // namespace
}  // namespace morv::testing
