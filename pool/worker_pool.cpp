#include "pool/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "range_deque.hpp"
#include "support/check.hpp"
#include "support/sanitizers.hpp"

namespace morv::pool {
namespace {

// The forward pass keeps its buffers on the heap, so a small stack serves, and
// tens of thousands of workers stay cheap. Sanitizer instrumentation makes
// frames much larger.
constexpr std::size_t WORKER_STACK_BYTES = SANITIZER_ALLOCATOR ? 4 << 20 : 256 << 10;

}  // namespace

struct WorkerPool::Shared {
    explicit Shared(std::size_t workers) : worker_count(workers), deques(workers + 1), task_pending(workers, false) {}

    const std::size_t worker_count;
    // deques[w] belongs to worker w; the last one receives the root range from the caller.
    std::vector<RangeDeque> deques;
    // Ranges waiting in all deques, counted before they are pushed, so that zero
    // lets an idle worker skip scanning every deque.
    std::atomic<std::size_t> queued{0};

    // The current job. Written by the caller before the root range is pushed and
    // read by workers only after they took a range, through the deque mutexes.
    void (*call)(const void*, std::size_t) = nullptr;
    const void* context = nullptr;
    std::atomic<std::size_t> remaining{0};  // indices of the job not yet processed

    std::mutex sleep_mutex;
    std::condition_variable work_pushed;
    std::uint64_t push_epoch = 0;  // bumped after every push; an idle worker that saw
                                   // it change since its last search looks again
    bool stopping = false;
    // A task for every worker: task_pending[w] is set by the caller and cleared by
    // worker w when it takes the task; both under sleep_mutex.
    void (*task_call)(const void*, std::size_t) = nullptr;
    const void* task_context = nullptr;
    std::vector<bool> task_pending;

    std::mutex done_mutex;
    std::condition_variable job_done;
    bool done = false;
    std::size_t tasks_running = 0;  // workers yet to return from the task, under done_mutex

    [[nodiscard]] std::size_t root_slot() const { return worker_count; }

    void push(std::size_t slot, IndexRange range) {
        queued.fetch_add(1);
        deques[slot].push(range);
        {
            const std::lock_guard lock(sleep_mutex);
            ++push_epoch;
        }
        work_pushed.notify_one();
    }

    // Own newest range first; otherwise the root range, then the oldest range of
    // the other workers, starting after self so that thieves spread out.
    std::optional<IndexRange> take(std::size_t self) {
        std::optional<IndexRange> range = deques[self].pop_newest();
        if (!range && queued.load() != 0) {
            range = deques[root_slot()].steal_oldest();
            for (std::size_t k = 1; !range && k < worker_count; ++k) {
                range = deques[(self + k) % worker_count].steal_oldest();
            }
        }
        if (range) {
            queued.fetch_sub(1);
        }
        return range;
    }

    // Halves the range down to its first index, offering every right half to
    // thieves, and processes that index. The rest comes back through take():
    // the newest own range is the next one up, so indices run in ascending order.
    void process(std::size_t self, IndexRange range) {
        while (range.size() > 1) {
            const std::size_t middle = range.begin + range.size() / 2;
            push(self, {middle, range.end});
            range.end = middle;
        }
        if (range.size() == 1) {
            call(context, range.begin);
        }
        finish(range.size());  // also reports the empty root range of an empty job
    }

    void finish(std::size_t processed) {
        if (remaining.fetch_sub(processed) == processed) {
            {
                const std::lock_guard lock(done_mutex);
                done = true;
            }
            job_done.notify_one();
        }
    }

    void run_task(std::size_t self) {
        task_call(task_context, self);
        {
            const std::lock_guard lock(done_mutex);
            if (--tasks_running == 0) {
                done = true;
            }
        }
        job_done.notify_one();
    }

    void work(std::size_t self) {
        std::uint64_t seen_epoch = 0;
        for (;;) {
            if (const std::optional<IndexRange> range = take(self)) {
                process(self, *range);
                continue;
            }
            std::unique_lock lock(sleep_mutex);
            // A push after seen_epoch was read may have come too late for take():
            // then the epoch differs and the worker searches again instead of sleeping.
            work_pushed.wait(lock, [&] { return stopping || push_epoch != seen_epoch || task_pending[self]; });
            if (stopping) {
                return;
            }
            if (task_pending[self]) {
                task_pending[self] = false;
                lock.unlock();
                run_task(self);
                continue;
            }
            seen_epoch = push_epoch;
        }
    }

    void stop() {
        {
            const std::lock_guard lock(sleep_mutex);
            stopping = true;
        }
        work_pushed.notify_all();
    }
};

namespace {

struct WorkerStart {
    std::shared_ptr<WorkerPool::Shared> shared;
    std::size_t index;
};

void* worker_main(void* argument) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(argument));
    // The worker's own reference: the shared state outlives the pool object
    // until the last worker has seen the stop mark.
    const std::shared_ptr<WorkerPool::Shared> shared = std::move(start->shared);
    const std::size_t index = start->index;
    start.reset();
    shared->work(index);
    return nullptr;
}

class ThreadAttributes {
public:
    ThreadAttributes() {
        pthread_attr_init(&attributes_);
        pthread_attr_setstacksize(&attributes_, WORKER_STACK_BYTES);
    }
    ~ThreadAttributes() { pthread_attr_destroy(&attributes_); }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;

    [[nodiscard]] const pthread_attr_t* get() const { return &attributes_; }

private:
    pthread_attr_t attributes_{};
};

}  // namespace

std::variant<std::unique_ptr<WorkerPool>, StartError> WorkerPool::start(std::size_t workers) {
    MORV_CHECK(workers >= 1);
    const std::size_t count = std::min(workers, MAX_WORKERS);
    auto shared = std::make_shared<Shared>(count);
    const ThreadAttributes attributes;
    std::vector<pthread_t> threads;
    threads.reserve(count);
    for (std::size_t w = 0; w < count; ++w) {
        auto start = std::make_unique<WorkerStart>(WorkerStart{shared, w});
        pthread_t thread{};
        const int error = pthread_create(&thread, attributes.get(), worker_main, start.get());
        if (error != 0) {
            // Nothing is left behind: the started workers are idle, see the mark at once and exit.
            shared->stop();
            for (const pthread_t started : threads) {
                pthread_join(started, nullptr);
            }
            return StartError{error};
        }
        start.release();  // now owned by the worker
        threads.push_back(thread);
    }
    for (const pthread_t started : threads) {
        pthread_detach(started);
    }
    return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(shared)));
}

WorkerPool::WorkerPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

WorkerPool::~WorkerPool() { shared_->stop(); }

std::size_t WorkerPool::worker_count() const { return shared_->worker_count; }

void WorkerPool::run_job(std::size_t n, void (*call)(const void*, std::size_t), const void* context) {
    Shared& shared = *shared_;
    shared.call = call;
    shared.context = context;
    shared.remaining.store(n);
    {
        const std::lock_guard lock(shared.done_mutex);
        shared.done = false;
    }
    shared.push(shared.root_slot(), {0, n});
    std::unique_lock lock(shared.done_mutex);
    shared.job_done.wait(lock, [&] { return shared.done; });
}

void WorkerPool::run_on_workers(std::size_t count, void (*call)(const void*, std::size_t), const void* context) {
    Shared& shared = *shared_;
    count = std::min(count, shared.worker_count);
    if (count == 0) {
        return;
    }
    {
        const std::lock_guard lock(shared.done_mutex);
        shared.done = false;
        shared.tasks_running = count;
    }
    {
        const std::lock_guard lock(shared.sleep_mutex);
        shared.task_call = call;
        shared.task_context = context;
        std::fill_n(shared.task_pending.begin(), count, true);
    }
    shared.work_pushed.notify_all();
    std::unique_lock lock(shared.done_mutex);
    shared.job_done.wait(lock, [&] { return shared.done; });
}

}  // namespace morv::pool
