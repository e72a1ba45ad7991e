// What load's setup costs: in a fresh process, under the run's allocator
// settings, the time and page faults of starting the pool and of preparing the
// heap of every thread that will compute, each with the same calls load makes.
//
//   load_time --threads T
//
// Prints "pool_ms=... setup_ms=... setup_faults=..." (pool_ms is 0 for one
// thread, where the calling thread computes and no pool starts). Run it once per
// process: a second setup would find the pages already in place.
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <variant>

#include "cli/process.hpp"
#include "pool/worker_pool.hpp"
#include "thread_heap.hpp"

namespace {

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

}  // namespace

int main(int argc, char** argv) {
    morv::apply_allocator_settings();
    std::size_t threads = 0;
    if (argc != 3 || std::string_view(argv[1]) != "--threads" ||
        std::from_chars(argv[2], argv[2] + std::string_view(argv[2]).size(), threads).ec != std::errc{} ||
        threads == 0) {
        std::fprintf(stderr, "usage: load_time --threads T (T >= 1)\n");
        return 2;
    }
    const timespec start = morv::monotonic_now();
    std::unique_ptr<morv::pool::WorkerPool> pool;
    if (threads > 1) {
        auto started = morv::pool::WorkerPool::start(threads);
        if (std::holds_alternative<morv::pool::StartError>(started)) {
            std::fprintf(stderr, "error: cannot start %zu worker threads\n", threads);
            return 1;
        }
        pool = std::move(std::get<std::unique_ptr<morv::pool::WorkerPool>>(started));
    }
    const timespec started = morv::monotonic_now();
    const long faults_before = minor_faults();
    if (pool) {
        pool->on_every_worker([](std::size_t) { morv::patchtst::prepare_thread_heap(); });
    } else {
        morv::patchtst::prepare_thread_heap();
    }
    const long faults = minor_faults() - faults_before;
    const timespec prepared = morv::monotonic_now();
    std::printf("pool_ms=%.3f setup_ms=%.3f setup_faults=%ld\n", morv::elapsed_ms(start, started),
                morv::elapsed_ms(started, prepared), faults);
    std::exit(0);  // the workers are not stopped, as in a run
}
