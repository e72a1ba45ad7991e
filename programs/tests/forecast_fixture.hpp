// What the suites of morv-forecast share: the programs it is checked against, files of floats,
// a pool of series (every variable of the special and the ordinary windows), and the fixture
// that writes windows of K of them and has a reference forecast each series alone.
#pragma once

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

namespace morv::forecast_testing {

namespace fs = std::filesystem;
using morv::testing::ChildResult;
using patchtst::N_VARS;
using patchtst::PRED_LEN;
using patchtst::SEQ_LEN;

inline const std::string FORECAST = MORV_FORECAST;
inline const std::string PATCHTST = MORV_PATCHTST;
inline const std::string BLOCK_FORECAST = BLOCK_FORECAST_TOOL;
inline const fs::path BUILT_IN_BLOCKS = PARAMS_DIR;

inline const std::string USAGE =
    "usage: morv-forecast {--data {ETTh1|ETTh2} | --params NET} --windows FILE --vars K [--horizon H] "
    "[--threads T] --out FILE\n"
    "FILE: raw little-endian f32, n x 336 x K; output: raw little-endian f32, n x H x K (H 1 to the network's "
    "horizon, default all of it: 96 unless NET was trained for fewer)\n"
    "NET: a canonical parameter block (81923 little-endian f32) or a network file of morv-train's\n";

using Series = std::vector<float>;  // 336 steps

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<float> read_floats(const fs::path& path) {
    const std::string bytes = read_file(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

inline void write_floats(const fs::path& path, const std::vector<float>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()),
               static_cast<std::streamsize>(values.size() * sizeof(float)));
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every variable of the special windows (NaN, infinity, zeros, huge values among
// them) and of the ordinary ones, one series each.
inline std::vector<Series> series_pool() {
    std::vector<std::vector<float>> windows;
    for (const auto& w : patchtst::testing::special_windows()) {
        windows.push_back(w.values);
    }
    for (std::size_t k = 0; k < 6; ++k) {
        windows.push_back(patchtst::testing::ordinary_window(k));
    }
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

class Forecast : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("morv-forecast-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        pool_ = series_pool();
        write_floats(dir_ / "generated.bin", patchtst::testing::generated_block(2352));
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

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
        const std::size_t windows = (count + N_VARS - 1) / N_VARS;
        std::vector<float> x(windows * SEQ_LEN * N_VARS);
        for (std::size_t i = 0; i < windows * N_VARS; ++i) {
            const Series& s = i < count ? series(i) : series(i + 11);
            const std::size_t slot = N_VARS - 1 - i % N_VARS;
            for (std::size_t t = 0; t < SEQ_LEN; ++t) {
                x[i / N_VARS * SEQ_LEN * N_VARS + t * N_VARS + slot] = s[t];
            }
        }
        write_floats(dir_ / "reference_in.bin", x);
        std::vector<std::string> args(program_and_args.begin() + 1, program_and_args.end());
        for (std::string& a : args) {
            a = a == "IN" ? "reference_in.bin" : a == "OUT" ? "reference_out.bin" : a;
        }
        fs::remove(dir_ / "reference_out.bin");
        const ChildResult r = run(program_and_args.front(), args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        const std::vector<float> y = read_floats(dir_ / "reference_out.bin");
        EXPECT_EQ(y.size(), windows * PRED_LEN * N_VARS);
        std::vector<Series> forecasts(count, Series(PRED_LEN));
        for (std::size_t i = 0; i < count && y.size() == windows * PRED_LEN * N_VARS; ++i) {
            const std::size_t slot = N_VARS - 1 - i % N_VARS;
            for (std::size_t t = 0; t < PRED_LEN; ++t) {
                forecasts[i][t] = y[i / N_VARS * PRED_LEN * N_VARS + t * N_VARS + slot];
            }
        }
        return forecasts;
    }

    static inline fs::path dir_;
    static inline std::vector<Series> pool_;
};

}  // namespace morv::forecast_testing
