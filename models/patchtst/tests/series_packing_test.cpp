// Windows of any series count and horizon through the packing: each series gets
// the forecast its own pass gives it where windows of seven are the passes, and
// the run holds a bounded working set beside the windows and forecasts, however
// many series there are.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dims.hpp"
#include "series_packing.hpp"
#include "support/sanitizers.hpp"

namespace morv::patchtst {
namespace {

// Step t of series s: a value of its own, so that a series read from another's
// place, or a step from another step's, changes the forecast.
float series_value(std::size_t s, std::size_t t) {
    std::uint32_t h = static_cast<std::uint32_t>(s * SEQ_LEN + t) * 2654435761u;
    h ^= h >> 15;
    return static_cast<float>(h % 20011u) / 64.0f - 150.0f;
}

// Windows [n][336][k] of the series 0, 1, ...; where k does not divide the
// count, the last window is completed with further series.
std::vector<float> windows_of(std::size_t n, std::size_t k) {
    std::vector<float> x(n * SEQ_LEN * k);
    for (std::size_t s = 0; s < n * k; ++s) {
        for (std::size_t t = 0; t < SEQ_LEN; ++t) {
            x[s / k * SEQ_LEN * k + t * k + s % k] = series_value(s, t);
        }
    }
    return x;
}

// Heap in use: the allocator's blocks and its mapped ones.
std::size_t heap_bytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A pass's forecast that reads every step of each slot and no other slot's: fast
// enough for thousands of passes, and a pure function of each slot's series.
struct StandInPasses {
    std::size_t heap_at_start = heap_bytes();
    std::size_t most_held = 0;  // bytes in use beyond heap_at_start, at any call

    void operator()(std::span<const float> passes, std::span<float> forecasts) {
        const std::size_t now = heap_bytes();
        most_held = std::max(most_held, now - std::min(now, heap_at_start));
        for (std::size_t p = 0; p < passes.size() / INPUT; ++p) {
            const float* in = passes.data() + p * INPUT;
            float* out = forecasts.data() + p * OUTPUT;
            for (std::size_t t = 0; t < PRED_LEN; ++t) {
                for (std::size_t v = 0; v < N_VARS; ++v) {
                    const auto at = [&](std::size_t step) { return in[step * N_VARS + v]; };
                    out[t * N_VARS + v] = ((at(t) + at(t + 96)) + at(t + 192)) + at(SEQ_LEN - 1 - t);
                }
            }
        }
    }
};

// About 50,000 series: 67 MB of windows in 7,143 passes or so, several rounds of
// PASSES_AT_ONCE and a part; with 13 series a window, rounds end within a window.
constexpr std::size_t SERIES = 50'000;
// What a run may hold beside the windows and forecasts: under half the windows
// here, and under what copying them takes.
constexpr std::size_t WORKING_SET_BYTES = 32u << 20;

TEST(SeriesPacking, EachSeriesGetsItsOwnPassesForecastWithinABoundedWorkingSet) {
    struct Shape {
        std::size_t k, h;
    };
    const Shape cases[] = {{1, 1},  {1, 24}, {1, 96},  {7, 1},   {7, 24},     {8, 1},       {8, 24},
                           {8, 96}, {13, 1}, {13, 24}, {13, 96}, {SERIES, 1}, {SERIES, 24}, {SERIES, 96}};
    for (const auto [k, h] : cases) {
        SCOPED_TRACE("K " + std::to_string(k) + ", H " + std::to_string(h));
        const std::size_t n = (SERIES + k - 1) / k;
        const SeriesLayout layout{.windows = n, .series = k};
        const SeriesLayout as_sevens{.windows = layout.passes(), .series = N_VARS};
        // The same series, seven a window: the passes themselves, forecast in full
        // (the last window's further series are not compared).
        std::vector<float> reference(as_sevens.windows * OUTPUT);
        forecast_series(windows_of(as_sevens.windows, N_VARS), as_sevens, PRED_LEN, reference, StandInPasses{});

        const std::vector<float> x = windows_of(n, k);
        std::vector<float> y(n * h * k, std::bit_cast<float>(0x7FC00000u));
        StandInPasses passes;
        forecast_series(x, layout, h, y, std::ref(passes));

        std::size_t differing = 0;
        for (std::size_t s = 0; s < layout.total(); ++s) {
            for (std::size_t t = 0; t < h; ++t) {
                const float got = y[s / k * h * k + t * k + s % k];
                const float expected = reference[s / N_VARS * OUTPUT + t * N_VARS + s % N_VARS];
                differing += std::bit_cast<std::uint32_t>(got) != std::bit_cast<std::uint32_t>(expected);
            }
        }
        EXPECT_EQ(differing, 0u);
        // A sanitizer's allocator keeps a heap of its own, which mallinfo2 does not see.
        if constexpr (!ADDRESS_SANITIZER && !THREAD_SANITIZER) {
            EXPECT_LE(passes.most_held, WORKING_SET_BYTES) << "windows of " << x.size() * sizeof(float) << " bytes";
        }
    }
}

}  // namespace
}  // namespace morv::patchtst
