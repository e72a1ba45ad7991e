// Loading a model and predicting batches with it, on the calling thread and on pools.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "cli/process.hpp"
#include "dims.hpp"
#include "predictor.hpp"
#include "registry.hpp"
#include "support/sanitizers.hpp"
#include "test_windows.hpp"

namespace morv::patchtst {
namespace {

// Throws when the load gave back anything other than a model, and the dynamic_cast throws
// std::bad_cast if the model is of another type, so a test fails instead of reading through a bad
// pointer. The reference points into the object the LoadResult owns, so callers keep the result in
// a named variable for as long as they use the model.
const PatchTstPredictor& loaded(const LoadResult& result) {
    const auto* model = std::get_if<std::unique_ptr<Predictor>>(&result);
    if (model == nullptr) {
        throw std::runtime_error("no model loaded");
    }
    return dynamic_cast<const PatchTstPredictor&>(**model);
}

struct LoadCase {
    const char* name;
    std::uint64_t threads;
    std::optional<std::size_t> dataset;  // none: unknown
    std::size_t workers;                 // 0: no pool
};

TEST(Load, ResolvesNamesByAsciiCaseFoldAndSizesThePool) {
    const LoadCase cases[] = {
        {"ETTh1", 1, 0, 0},   {"etth1", 1, 0, 0},  {"ETTH2", 4, 1, 4},     {"eTtH2", 2, 1, 2},
        {"ETTh1 ", 1, {}, 0}, {"ETTh", 1, {}, 0},  {"ETTh3", 1, {}, 0},    {"", 1, {}, 0},
        {"ETTh1", 0, {}, 0},  {"ETTh2", 0, {}, 0}, {"\xC9TTh1", 1, {}, 0}, {"ETTh\xB9", 1, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.name + "' threads " + std::to_string(c.threads));
        const LoadResult result = load(c.name, c.threads, unrolled::FORWARD_PASSES);
        if (!c.dataset) {
            EXPECT_TRUE(std::holds_alternative<UnknownDataset>(result));
            continue;
        }
        const PatchTstPredictor& model = loaded(result);
        EXPECT_EQ(model.dataset(), *c.dataset);
        if (c.workers == 0) {
            EXPECT_EQ(model.pool(), nullptr);
        } else {
            ASSERT_NE(model.pool(), nullptr);
            EXPECT_EQ(model.pool()->worker_count(), c.workers);
        }
    }
}

// Passes that mark every forecast with their dataset's number.
template <int MARK>
FloatVector marking_pass(std::span<const float>) {
    // The storage starts out uninitialised, so the fill has to cover every element before the
    // vector is returned.
    FloatVector out = FloatVector::uninitialized(OUTPUT);
    std::fill(out.begin(), out.end(), static_cast<float>(MARK));
    return out;
}
// Position in the table is the dataset's number: entry 0 serves ETTh1 and marks 1, entry 1 serves
// ETTh2 and marks 2.
constexpr ForwardPasses MARKING_PASSES{marking_pass<1>, marking_pass<2>};

TEST(Load, TheDatasetSelectsItsPassFromTheTableHandedIn) {
    const std::vector<float> x(2 * INPUT, 0.5f);
    for (const auto& [name, mark] : {std::pair{"ETTh1", 1.0f}, std::pair{"etth2", 2.0f}}) {
        for (const std::uint64_t threads : {1u, 2u}) {
            SCOPED_TRACE(std::string(name) + " threads " + std::to_string(threads));
            const LoadResult model = load(name, threads, MARKING_PASSES);
            // Zero is neither mark, so a slot that predict left unwritten, or one filled by the
            // other dataset's pass, lowers the count below 2 * OUTPUT.
            std::vector<float> y(2 * OUTPUT, 0.0f);
            loaded(model).predict(x, y);
            EXPECT_EQ(std::count(y.begin(), y.end(), mark), static_cast<long>(y.size()));
        }
    }
}

// Gives 20 windows back to back: the 7 special ones at 0 to 6, then 13 fixture windows. Tests rely
// on this order when they address a window by its index.
std::vector<float> batch_of_special_windows() {
    std::vector<float> x;
    for (const auto& w : testing::special_windows()) {
        x.insert(x.end(), w.values.begin(), w.values.end());
    }
    for (std::size_t k = 0; k < 13; ++k) {
        const auto w = testing::ordinary_window(k);
        x.insert(x.end(), w.begin(), w.end());
    }
    return x;
}

// Compares floats by representation: a NaN equals itself when its bits agree, and 0.0 differs from
// -0.0. With float comparison, the windows holding NaN or infinity could never be checked for
// equality.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out(v.size());
    std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
    return out;
}

// Loads a fresh model on each call. The fill value is what y holds beforehand, so calls with
// different fills expose any output that predict did not write. For 20 windows, 47040 / 2352 * 672
// gives 13440 floats; the division has to come first.
std::vector<float> predict_with(const std::string& dataset, std::uint64_t threads, const std::vector<float>& x,
                                float fill) {
    const LoadResult model = load(dataset, threads, unrolled::FORWARD_PASSES);
    std::vector<float> y(x.size() / INPUT * OUTPUT, fill);
    loaded(model).predict(x, y);
    return y;
}

TEST(Predict, EveryThreadCountAndRepeatGivesTheSameBits) {
    const auto x = batch_of_special_windows();
    for (const char* dataset : {"ETTh1", "ETTh2"}) {
        SCOPED_TRACE(dataset);
        // The single-thread result starts from NaN and the pooled ones from 123, so a slot skipped
        // by both would still show up as a difference.
        const auto one = bits(predict_with(dataset, 1, x, std::numeric_limits<float>::quiet_NaN()));
        // Neither 3 nor 7 divides the 20 windows evenly, and 64 workers outnumber them, so uneven
        // shares and idle workers are covered too.
        for (const std::uint64_t threads : {2u, 3u, 7u, 8u, 64u}) {
            EXPECT_EQ(bits(predict_with(dataset, threads, x, 123.0f)), one) << threads << " threads";
        }
        // One model now serves several calls, and y keeps the previous forecasts, so state carried
        // from one call to the next would show as changed bits.
        const LoadResult model = load(dataset, 3, unrolled::FORWARD_PASSES);
        std::vector<float> y(one.size());
        for (int repeat = 0; repeat < 3; ++repeat) {
            loaded(model).predict(x, y);
            EXPECT_EQ(bits(y), one) << "repeat " << repeat;
        }
    }
}

TEST(Predict, ForecastsLandInTheSlotOfTheirWindow) {
    auto x = batch_of_special_windows();
    const auto before = predict_with("ETTh1", 2, x, 0.0f);
    // Swap windows 0 and 5.
    std::swap_ranges(x.begin(), x.begin() + INPUT, x.begin() + 5 * INPUT);
    const auto after = predict_with("ETTh1", 2, x, 0.0f);
    const auto slot = [](const std::vector<float>& y, std::size_t i) {
        return bits(std::vector<float>(y.begin() + static_cast<long>(i * OUTPUT),
                                       y.begin() + static_cast<long>((i + 1) * OUTPUT)));
    };
    EXPECT_EQ(slot(after, 0), slot(before, 5));
    EXPECT_EQ(slot(after, 5), slot(before, 0));
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(slot(after, i), slot(before, i));
    }
    // The two networks differ.
    EXPECT_NE(bits(predict_with("ETTh2", 1, x, 0.0f)), bits(after));
}

TEST(Predict, AnEmptyBatchReturnsWithAndWithoutAPool) {
    for (const std::uint64_t threads : {1u, 4u}) {
        const LoadResult model = load("ETTh1", threads, unrolled::FORWARD_PASSES);
        // Two empty spans satisfy the size check, since 0 % INPUT is 0 and 0 windows need 0
        // outputs. The test passes when the call returns, in particular when the pool is handed no
        // work.
        loaded(model).predict({}, {});
    }
}

// RUSAGE_THREAD counts the calling thread alone, so two readings can be subtracted only when both
// were taken on the same thread.
long thread_minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// The most pages any one window's pass faulted in, on whichever thread ran it.
std::atomic<long> most_faults_per_window{0};

FloatVector fault_counting_pass(std::span<const float> window) {
    const long before = thread_minor_faults();
    FloatVector forecast = unrolled::forward_etth1(window);
    const long faults = thread_minor_faults() - before;
    long most = most_faults_per_window.load();
    // Raises the shared maximum without a lock. A failed exchange reloads most, so the loop ends
    // once this count is stored or a larger one is there: with 9 in hand, finding 12 stops it.
    while (faults > most && !most_faults_per_window.compare_exchange_weak(most, faults)) {
    }
    return forecast;
}
constexpr ForwardPasses FAULT_COUNTING_PASSES{fault_counting_pass, fault_counting_pass};

// Runs in a fresh process, under a run's allocator settings: no window, the first
// of each thread included, faults in the pages of its buffers (about 1,050 of
// them when nothing prepared the thread's heap), and the forecasts are those of
// the pass called directly. Returns the exit status, 0 when all held.
int first_windows_fault_in_no_buffers() {
    apply_allocator_settings();
    const auto x = batch_of_special_windows();
    const std::size_t all = x.size() / INPUT;
    std::vector<float> direct;
    for (std::size_t i = 0; i < all; ++i) {
        const FloatVector forecast = unrolled::forward_etth1(std::span(x).subspan(i * INPUT, INPUT));
        direct.insert(direct.end(), forecast.begin(), forecast.end());
    }
    // Batches as large as the pool and larger, and smaller ones, whose windows must
    // land on the workers that were readied for them.
    const struct {
        std::uint64_t threads;
        std::size_t windows;
    } runs[] = {{1, all}, {2, all}, {3, all}, {2, 1}, {8, 1}, {8, 3}, {64, 2}};
    for (const auto& run : runs) {
        most_faults_per_window = 0;
        const LoadResult model = load("ETTh1", run.threads, FAULT_COUNTING_PASSES);
        const std::span<const float> batch = std::span(x).first(run.windows * INPUT);
        std::vector<float> y(run.windows * OUTPUT);
        loaded(model).prepare(run.windows);
        loaded(model).predict(batch, y);
        // A few pages of code and tables may still be mapped on first use.
        if (most_faults_per_window > 32) {
            std::fprintf(stderr, "threads %llu, %zu windows: a window faulted in %ld pages\n",
                         static_cast<unsigned long long>(run.threads), run.windows, most_faults_per_window.load());
            return 1;
        }
        if (bits(y) !=
            bits(std::vector<float>(direct.begin(), direct.begin() + static_cast<long>(run.windows * OUTPUT)))) {
            std::fprintf(stderr, "threads %llu, %zu windows: forecasts differ from the pass's own\n",
                         static_cast<unsigned long long>(run.threads), run.windows);
            return 2;
        }
    }
    return 0;
}

TEST(LoadDeathTest, PrepareReadiesEveryComputingThreadsHeapForItsFirstWindow) {
    if (SANITIZER_ALLOCATOR) {
        GTEST_SKIP() << "a sanitizer's allocator keeps its own heap, apart from the run's allocator settings";
    }
    // The threadsafe style starts the test binary anew for the death test, so the child does not
    // inherit heap pages already touched by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(first_windows_fault_in_no_buffers()), ::testing::ExitedWithCode(0), "");
}

// Under an address-space limit with room for less than one pass's chain, the
// preparation is skipped, on the calling thread and on workers alike, and the
// process goes on.
int preparing_without_the_memory_for_it_goes_on() {
    // Both models are loaded before the limit is set, so that only the preparation meets the
    // shortage and not the loading or the thread starts.
    const LoadResult alone = load("ETTh1", 1, unrolled::FORWARD_PASSES);
    const LoadResult pooled = load("ETTh1", 3, unrolled::FORWARD_PASSES);
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        // The first field of statm is the process's total virtual size in pages, the quantity
        // RLIMIT_AS limits. If it cannot be read, pages stays 0 and the function gives up with
        // status 3.
        static_cast<void>(std::fscanf(statm, "%ld", &pages));
        std::fclose(statm);
    }
    const auto mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    // Leaves 1 MiB above what is already mapped. With 50000 pages of 4096 bytes, the limit is
    // 204800000 + 1048576 = 205848576 bytes.
    const rlimit limit{mapped + (1 << 20), mapped + (1 << 20)};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) {
        return 3;
    }
    loaded(alone).prepare(5);
    loaded(pooled).prepare(5);
    return 0;
}

TEST(LoadDeathTest, PrepareWithoutTheMemoryForItGoesOn) {
    if (SANITIZER_ALLOCATOR) {
        GTEST_SKIP() << "a sanitizer's allocator reserves its own address space and fails under a limit";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(preparing_without_the_memory_for_it_goes_on()), ::testing::ExitedWithCode(0), "");
}

struct Sizes {
    std::size_t x, y;
};

TEST(PredictDeath, SpansThatDoNotFitEndTheProcessBeforeAnyForecast) {
    const LoadResult model = load("ETTh1", 1, unrolled::FORWARD_PASSES);
    // One window is 2352 inputs and one forecast 672 outputs. The cases are an output one short,
    // an input that is not whole windows, two windows with room for one forecast, and no window
    // with room for one.
    for (const auto [x_len, y_len] : {Sizes{2352, 671}, Sizes{2353, 672}, Sizes{4704, 672}, Sizes{0, 672}}) {
        std::vector<float> x(x_len, 1.0f);
        std::vector<float> y(y_len);
        EXPECT_DEATH(loaded(model).predict(x, y),
                     "thread 'main' panicked at .*:[0-9]+:[0-9]+:\nassertion failed: x.len\\(\\) % INPUT == 0 && "
                     "y.len\\(\\) == x.len\\(\\) / INPUT \\* OUTPUT\n");
    }
}

}  // namespace
}  // namespace morv::patchtst
