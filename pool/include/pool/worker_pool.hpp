// A private fork-join pool with work stealing.
//
// W worker threads are started by start() and wait idle (asleep, not spinning).
// for_each_index() hands one job to the pool from an outside thread and blocks,
// without computing, until every index of [0, n) has been processed exactly once.
// The range is halved recursively (the left part takes the first floor(L/2)
// indices); halves are offered to idle workers by stealing, and a worker runs its
// own sub-range in ascending order. on_workers() runs a task once on each of the
// first workers' own threads, which stealing cannot promise. Destroying the pool only
// signals the workers: each exits on its own and the shared state is freed by its
// last holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

namespace morv::pool {

struct StartError {
    int os_error;  // why a worker thread could not be started
};

class WorkerPool {
public:
    static constexpr std::size_t MAX_WORKERS = 65535;

    // Starts min(workers, MAX_WORKERS) threads (workers >= 1), unnamed and with a
    // small stack. When one cannot be started, the ones already started are stopped
    // and joined before returning, and the error of pthread_create is returned.
    static std::variant<std::unique_ptr<WorkerPool>, StartError> start(std::size_t workers);

    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    [[nodiscard]] std::size_t worker_count() const;

    // Runs body(i) for every i in [0, n) on the workers. One caller at a time.
    template <class Body>
    void for_each_index(std::size_t n, const Body& body) {
        run_job(
            n, [](const void* context, std::size_t i) { (*static_cast<const Body*>(context))(i); }, &body);
    }

    // Runs task(w) once on worker w's own thread, for every worker w < count (all
    // of them when count >= worker_count()), and blocks until all have returned:
    // for per-thread setup. One caller at a time, and not while for_each_index runs.
    template <class Task>
    void on_workers(std::size_t count, const Task& task) {
        run_on_workers(
            count, [](const void* context, std::size_t w) { (*static_cast<const Task*>(context))(w); }, &task);
    }

    template <class Task>
    void on_every_worker(const Task& task) {
        on_workers(worker_count(), task);
    }

    struct Shared;

private:
    explicit WorkerPool(std::shared_ptr<Shared> shared);
    void run_job(std::size_t n, void (*call)(const void*, std::size_t), const void* context);
    void run_on_workers(std::size_t count, void (*call)(const void*, std::size_t), const void* context);

    std::shared_ptr<Shared> shared_;
};

}  // namespace morv::pool
