#include "pool/worker_pool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <thread>
#include <variant>
#include <vector>

#include "support/sanitizers.hpp"

namespace morv::pool {
namespace {

std::unique_ptr<WorkerPool> start_pool(std::size_t workers) {
    auto started = WorkerPool::start(workers);
    if (const StartError* error = std::get_if<StartError>(&started)) {
        ADD_FAILURE() << "starting " << workers << " workers failed with os error " << error->os_error;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<WorkerPool>>(started));
}

thread_local std::size_t steps_on_this_thread = 0;

// Who processed each index, how often, and as which step of that thread. Every
// slot is written only by the worker holding the index, without any lock of its
// own: the pool's completion is what makes the writes visible here.
struct Trace {
    explicit Trace(std::size_t n) : thread(n), step(n), hits(n) {}

    void record(std::size_t i) {
        thread[i] = std::this_thread::get_id();
        step[i] = ++steps_on_this_thread;
        ++hits[i];
    }

    // The indices that thread t processed, in the order it processed them.
    [[nodiscard]] std::vector<std::size_t> sequence_of(std::thread::id t) const {
        std::vector<std::size_t> indices;
        for (std::size_t i = 0; i < thread.size(); ++i) {
            if (thread[i] == t) {
                indices.push_back(i);
            }
        }
        std::ranges::sort(indices, [&](std::size_t a, std::size_t b) { return step[a] < step[b]; });
        return indices;
    }

    std::vector<std::thread::id> thread;
    std::vector<std::size_t> step;
    std::vector<int> hits;
};

std::vector<std::size_t> ascending(std::size_t begin, std::size_t end) {
    std::vector<std::size_t> indices(end - begin);
    std::iota(indices.begin(), indices.end(), begin);
    return indices;
}

TEST(WorkerPoolOrder, OneWorkerRunsEveryIndexInAscendingOrder) {
    const auto pool = start_pool(1);
    ASSERT_TRUE(pool);
    for (const std::size_t n : {0, 1, 2, 3, 7, 64, 100}) {
        SCOPED_TRACE(n);
        Trace trace(n);
        pool->for_each_index(n, [&](std::size_t i) { trace.record(i); });
        EXPECT_EQ(trace.hits, std::vector<int>(n, 1));
        if (n > 0) {
            EXPECT_NE(trace.thread[0], std::this_thread::get_id()) << "the caller must not compute";
            EXPECT_EQ(trace.sequence_of(trace.thread[0]), ascending(0, n));
        }
    }
}

// The worker that takes the root keeps halving towards index 0 and sits on it
// until everything else is done. The other worker can only steal: it must take
// the split-off right halves oldest (biggest) first, [n/2, n), [n/4, n/2), ...,
// running each in ascending order, which fixes its whole sequence.
TEST(WorkerPoolOrder, ThiefTakesTheOldestHalvesWhileTheOwnerHoldsIndexZero) {
    const auto pool = start_pool(2);
    ASSERT_TRUE(pool);
    for (const std::size_t n : {2, 3, 5, 13, 64, 100}) {
        SCOPED_TRACE(n);
        Trace trace(n);
        std::mutex mutex;
        std::condition_variable others_done;
        std::size_t done = 0;
        pool->for_each_index(n, [&](std::size_t i) {
            trace.record(i);
            std::unique_lock lock(mutex);
            if (i == 0) {
                others_done.wait_for(lock, std::chrono::seconds(60), [&] { return done == n - 1; });
            } else if (++done == n - 1) {
                others_done.notify_one();
            }
        });

        std::vector<std::size_t> expected;
        for (std::size_t len = n; len > 1; len /= 2) {
            const std::vector<std::size_t> right_half = ascending(len / 2, len);
            expected.insert(expected.end(), right_half.begin(), right_half.end());
        }
        EXPECT_EQ(trace.hits, std::vector<int>(n, 1));
        const std::thread::id owner = trace.thread[0];
        const std::thread::id thief = trace.thread[1];
        EXPECT_NE(owner, std::this_thread::get_id());
        EXPECT_NE(thief, std::this_thread::get_id());
        EXPECT_NE(thief, owner);
        EXPECT_EQ(trace.sequence_of(owner), std::vector<std::size_t>{0});
        EXPECT_EQ(trace.sequence_of(thief), expected);
    }
}

TEST(WorkerPoolOrder, EmptyAndSingleIndexJobsWithEightWorkers) {
    const auto pool = start_pool(8);
    ASSERT_TRUE(pool);
    ASSERT_EQ(pool->worker_count(), 8u);
    for (int repeat = 0; repeat < 20; ++repeat) {
        int empty_calls = 0;
        pool->for_each_index(0, [&](std::size_t) { ++empty_calls; });
        EXPECT_EQ(empty_calls, 0);

        Trace trace(1);
        pool->for_each_index(1, [&](std::size_t i) { trace.record(i); });
        EXPECT_EQ(trace.hits, std::vector<int>{1});
        EXPECT_NE(trace.thread[0], std::this_thread::get_id());
    }
}

// Enough arithmetic per index that idle workers get to steal.
std::uint64_t mix(std::uint64_t x) {
    for (int round = 0; round < 200; ++round) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    return x;
}

class WorkerPoolStress : public testing::TestWithParam<std::size_t> {};

TEST_P(WorkerPoolStress, RepeatedJobsProcessEveryIndexOnce) {
    const auto pool = start_pool(GetParam());
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->worker_count(), GetParam());
    for (int round = 0; round < 3; ++round) {
        for (const std::size_t n : {0, 1, 2, 3, 5, 8, 31, 64, 100, 257, 1000, 4099}) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", n " << n);
            std::vector<int> hits(n, 0);
            std::vector<std::uint64_t> out(n, 0);
            pool->for_each_index(n, [&](std::size_t i) {
                ++hits[i];
                out[i] = mix(i + 1);
            });
            std::vector<std::uint64_t> expected(n);
            for (std::size_t i = 0; i < n; ++i) {
                expected[i] = mix(i + 1);
            }
            ASSERT_EQ(hits, std::vector<int>(n, 1));
            ASSERT_EQ(out, expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WorkerCounts, WorkerPoolStress, testing::Values(1, 2, 3, 8, 64));

// A task for every worker runs once on each worker's own thread, and a job's
// indices are processed only on those threads; the same worker keeps its thread
// from one task to the next.
TEST_P(WorkerPoolStress, ATaskForEveryWorkerRunsOnceOnEachWorkersThread) {
    const std::size_t workers = GetParam();
    const auto pool = start_pool(workers);
    ASSERT_TRUE(pool);
    std::vector<std::thread::id> first;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::vector<int> hits(workers, 0);
        std::vector<std::thread::id> thread(workers);
        pool->on_every_worker([&](std::size_t w) {
            ++hits[w];
            thread[w] = std::this_thread::get_id();
        });
        ASSERT_EQ(hits, std::vector<int>(workers, 1));
        std::vector<std::thread::id> distinct = thread;
        std::ranges::sort(distinct);
        EXPECT_EQ(std::ranges::unique(distinct).begin(), distinct.end()) << "two workers shared a thread";
        EXPECT_EQ(std::ranges::count(thread, std::this_thread::get_id()), 0) << "the caller must not run it";
        if (round == 0) {
            first = thread;
        }
        EXPECT_EQ(thread, first);

        Trace trace(1000);
        std::vector<std::uint64_t> out(1000);
        pool->for_each_index(1000, [&](std::size_t i) {
            trace.record(i);
            out[i] = mix(i + 1);
        });
        EXPECT_EQ(trace.hits, std::vector<int>(1000, 1));
        for (const std::thread::id t : trace.thread) {
            ASSERT_NE(std::ranges::find(thread, t), thread.end()) << "an index ran outside the pool's workers";
        }
    }
}

// A task for the first workers only: each of them once, on the thread the same
// worker has for every worker's task; none for the rest; none at all for 0.
TEST_P(WorkerPoolStress, ATaskForTheFirstWorkersRunsOnThemAlone) {
    const std::size_t workers = GetParam();
    const auto pool = start_pool(workers);
    ASSERT_TRUE(pool);
    std::vector<std::thread::id> own(workers);
    pool->on_every_worker([&](std::size_t w) { own[w] = std::this_thread::get_id(); });
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, workers / 2, workers, workers + 5}) {
        SCOPED_TRACE(testing::Message() << "count " << count);
        std::vector<int> hits(workers, 0);
        std::vector<std::thread::id> thread(workers);
        pool->on_workers(count, [&](std::size_t w) {
            ++hits[w];
            thread[w] = std::this_thread::get_id();
        });
        for (std::size_t w = 0; w < workers; ++w) {
            const bool tasked = w < count;
            EXPECT_EQ(hits[w], tasked ? 1 : 0) << "worker " << w;
            if (tasked) {
                EXPECT_EQ(thread[w], own[w]) << "worker " << w;
            }
        }
    }
}

// Every worker's task is under way at the same time: each waits until all have
// started, which only completes if no worker is left out or made to run two.
TEST_P(WorkerPoolStress, EveryWorkersTaskStartsWhileTheOthersRun) {
    const std::size_t workers = GetParam();
    const auto pool = start_pool(workers);
    ASSERT_TRUE(pool);
    std::mutex mutex;
    std::condition_variable all_started;
    std::size_t started = 0;
    std::vector<int> saw_all(workers, 0);
    pool->on_every_worker([&](std::size_t w) {
        std::unique_lock lock(mutex);
        if (++started == workers) {
            all_started.notify_all();
        }
        saw_all[w] = all_started.wait_for(lock, std::chrono::seconds(60), [&] { return started == workers; });
    });
    EXPECT_EQ(saw_all, std::vector<int>(workers, 1));
}

TEST(WorkerPoolLifetime, DestroyedRightAfterAJob) {
    for (int repeat = 0; repeat < 50; ++repeat) {
        std::vector<int> hits(64, 0);
        {
            const auto pool = start_pool(8);
            ASSERT_TRUE(pool);
            pool->for_each_index(hits.size(), [&](std::size_t i) { ++hits[i]; });
        }
        ASSERT_EQ(hits, std::vector<int>(64, 1));
    }
}

TEST(WorkerPoolLifetime, DestroyedIdle) {
    for (const std::size_t workers : {1, 2, 8, 64}) {
        for (int repeat = 0; repeat < 10; ++repeat) {
            const auto pool = start_pool(workers);
            ASSERT_TRUE(pool);
            EXPECT_EQ(pool->worker_count(), workers);
        }
    }
}

std::size_t live_threads() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Runs in a fresh process: with the address space capped a little above what is
// in use, thread stacks soon run out and start() must fail, joining every worker
// it had started. Returns the exit status, 0 when all held.
int failed_start_leaves_no_thread() {
    std::thread([] {}).join();  // lets a sanitizer start its own helper thread first
    const std::size_t baseline = live_threads();

    std::size_t pages_in_use = 0;
    std::ifstream("/proc/self/statm") >> pages_in_use;
    const rlim_t in_use = pages_in_use * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit capped{in_use + (64 << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &capped) != 0) {
        std::perror("setrlimit");
        return 2;
    }
    auto started = WorkerPool::start(WorkerPool::MAX_WORKERS);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &unlimited);

    const StartError* error = std::get_if<StartError>(&started);
    if (error == nullptr) {
        std::fprintf(stderr, "all %zu workers started under the cap\n", WorkerPool::MAX_WORKERS);
        return 3;
    }
    if (error->os_error != EAGAIN) {
        std::fprintf(stderr, "os error %d, expected EAGAIN\n", error->os_error);
        return 4;
    }
    // Joined threads leave the process table shortly after; stuck ones never do.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (live_threads() > baseline) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "%zu threads left, %zu before start\n", live_threads(), baseline);
            return 5;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

TEST(WorkerPoolStartDeathTest, FailedStartStopsAndJoinsTheStartedWorkers) {
    if (ADDRESS_SANITIZER) {
        GTEST_SKIP() << "AddressSanitizer's own allocations for a new thread fail under the cap as well";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(failed_start_leaves_no_thread()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morv::pool
