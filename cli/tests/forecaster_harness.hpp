// Shared by the program tests: a scratch directory with a windows file, the stand-in model's
// expected forecasts and a way to run fake-forecaster in that directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace morv::testing {

inline constexpr std::size_t INPUT = 2352;
inline constexpr std::size_t OUTPUT = 672;

inline const std::string USAGE =
    "usage: morv-patchtst --data {ETTh1|ETTh2} --windows FILE [--threads T] [--out FILE] [--repeats R]\n"
    "FILE: raw little-endian f32, n x 336 x 7; output: raw little-endian f32, n x 96 x 7\n";

// Value i of a windows file: small integers, so the stand-in's arithmetic is exact, and
// different in every window.
float window_value(std::size_t i);

// The bit patterns of the stand-in model's forecasts for n windows after `calls` predict calls.
std::vector<std::uint32_t> expected_forecasts(std::size_t n, std::uint32_t calls);

void write_windows_file(const std::filesystem::path& path, std::size_t n);
void write_bytes(const std::filesystem::path& path, std::size_t count);

// The file as 32-bit words; a length that is not a multiple of 4 fails the test.
std::vector<std::uint32_t> read_words(const std::filesystem::path& path);

// The text with every well-formed milliseconds field ("predict_ms=", digits, ".", three digits,
// newline) shown as "predict_ms=<ms>"; any other form is left for the comparison to reject.
std::string mask_predict_ms(std::string text);

// The summary line for the given fields, its milliseconds masked.
std::string masked_summary(const std::string& data, std::uint64_t windows, const std::string& threads,
                           std::uint64_t repeats);

// A fresh directory holding w.bin with WINDOWS windows; removed afterwards.
class ForecasterTest : public ::testing::Test {
protected:
    static constexpr std::size_t WINDOWS = 3;

    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Runs fake-forecaster with the arguments after the program name, in dir().
    ChildResult run_forecaster(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                               const std::vector<int>& inherited_fds = {}) const;

    const std::filesystem::path& dir() const { return dir_; }

    // Empties the directory and writes w.bin again.
    void reset_directory();

private:
    std::filesystem::path dir_;
};

}  // namespace morv::testing
