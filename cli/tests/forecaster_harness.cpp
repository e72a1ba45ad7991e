/*
 * Supplies the program tests with input files, expected output and a scratch directory. One
 * formula gives both the windows written to w.bin and the forecasts expected from them, so an
 * output file can be compared word for word. Standard error is compared as text once its measured
 * time is masked, as that differs from run to run.
 */
#include "forecaster_harness.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace morv::testing {

// The remainder lies in 0..2000, so values run from -1000 to 1000; the cast to int lets the
// subtraction go below zero. i = 0 gives -1000, and i = 1 gives 7919 % 2001 = 1916, hence 916.
float window_value(std::size_t i) { return static_cast<float>(static_cast<int>(i * 7919 % 2001) - 1000); }

std::vector<std::uint32_t> expected_forecasts(std::size_t n, std::uint32_t calls) {
    std::vector<std::uint32_t> bits(n * OUTPUT);
    for (std::size_t w = 0; w < n; ++w) {
        for (std::size_t i = 0; i < OUTPUT; ++i) {
            // Must match the arithmetic of EchoPredictor. For w = 1, i = 0 the index is 2352 +
            // 1680 = 4032 with value 452, so after one call the forecast is 2 * 452 + 1 = 905.
            const float y = window_value(w * INPUT + 240 * 7 + i) * 2.0f + static_cast<float>(calls);
            std::memcpy(&bits[w * OUTPUT + i], &y, sizeof y);
        }
    }
    return bits;
}

void write_windows_file(const std::filesystem::path& path, std::size_t n) {
    std::vector<float> values(n * INPUT);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = window_value(i);
    }
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    ASSERT_TRUE(file.good()) << path;
}

void write_bytes(const std::filesystem::path& path, std::size_t count) {
    std::ofstream file(path, std::ios::binary);
    const std::string bytes(count, '\x5a');
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << path;
}

std::vector<std::uint32_t> read_words(const std::filesystem::path& path) {
    // A file that cannot be opened reads as empty and gives no words; the caller's comparison has
    // to catch that.
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size() % 4, 0u) << path;
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

std::string mask_predict_ms(std::string text) {
    constexpr std::string_view field = " predict_ms=";
    const auto is_digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
        const std::size_t start = at + field.size();
        std::size_t i = start;
        while (is_digit(i)) {
            ++i;
        }
        const std::size_t dot = i;
        if (dot == start || dot >= text.size() || text[dot] != '.' || !is_digit(dot + 1) || !is_digit(dot + 2) ||
            !is_digit(dot + 3) || dot + 4 >= text.size() || text[dot + 4] != '\n') {
            continue;
        }
        // For "12.345" dot is start + 2, so six characters are replaced and the newline stays.
        text.replace(start, dot + 4 - start, "<ms>");
    }
    return text;
}

std::string masked_summary(const std::string& data, std::uint64_t windows, const std::string& threads,
                           std::uint64_t repeats) {
    return "morv-patchtst data=" + data + " windows=" + std::to_string(windows) + " threads=" + threads +
           " repeats=" + std::to_string(repeats) + " predict_ms=<ms>\n";
}

void ForecasterTest::SetUpTestSuite() {
    // A peer writing to a descriptor the child has closed must see an error, not die.
    std::signal(SIGPIPE, SIG_IGN);
}

void ForecasterTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morv-cli-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern holds the real name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    write_windows_file(dir_ / "w.bin", WINDOWS);
}

void ForecasterTest::reset_directory() {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        std::filesystem::remove_all(entry.path());
    }
    write_windows_file(dir_ / "w.bin", WINDOWS);
}

void ForecasterTest::TearDown() {
    // With an error_code remove_all reports a failure instead of throwing it, so a failed cleanup
    // does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

ChildResult ForecasterTest::run_forecaster(const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env,
                                           const std::vector<int>& inherited_fds) const {
    ChildSpec child;
    child.argv.push_back(FAKE_FORECASTER);
    child.argv.insert(child.argv.end(), args.begin(), args.end());
    // Relative names such as w.bin resolve here, as the child changes directory before it starts
    // the program.
    child.cwd = dir_.string();
    child.env = env;
    child.inherited_fds = inherited_fds;
    return run_child(child);
}

}  // namespace morv::testing
