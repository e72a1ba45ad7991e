#include "engine.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include "dims.hpp"
#include "forward.hpp"
#include "load_network.hpp"
#include "network_file.hpp"
#include "network_forward.hpp"
#include "network_transform.hpp"
#include "registry.hpp"
#include "thread_heap.hpp"

namespace morv::python {
namespace {

using namespace morv::patchtst;

std::unique_ptr<Predictor> take(LoadResult result) {
    if (auto* failure = std::get_if<ThreadStartFailure>(&result)) {
        throw std::system_error(failure->os_error, std::generic_category(),
                                "cannot start " + std::to_string(failure->threads) + " worker threads");
    }
    return std::move(std::get<std::unique_ptr<Predictor>>(result));
}

void check_threads(std::uint64_t threads) {
    if (threads == 0) {
        throw std::invalid_argument("threads must be at least 1");
    }
}

}  // namespace

std::unique_ptr<Engine> Engine::built_in(std::string_view name, std::uint64_t threads) {
    check_threads(threads);
    const std::optional<std::size_t> index = dataset_index(name);
    if (!index) {
        std::string known;
        for (const std::string_view n : DATASET_NAMES) {
            known += (known.empty() ? "" : ", ") + std::string(n);
        }
        throw std::invalid_argument("unknown network '" + std::string(name) + "': the built-in networks are " + known +
                                    " (case is ignored)");
    }
    const std::string dataset(name);
    return std::unique_ptr<Engine>(
        new Engine(std::string(DATASET_NAMES[*index]), PRED_LEN, threads,
                   [dataset, threads] { return take(load(dataset, threads, unrolled::FORWARD_PASSES)); }));
}

std::unique_ptr<Engine> Engine::from_network_file(std::vector<std::byte> file, std::string network,
                                                  std::uint64_t threads) {
    check_threads(threads);
    NetworkFile parsed = parse_network_file(file);
    WindowForecast forward = transformed(network_forward(parsed.blocks), parsed.transform);
    auto engine = std::unique_ptr<Engine>(new Engine(std::move(network), parsed.horizon, threads, [forward, threads] {
        return take(load_network(forward, threads));
    }));
    engine->file_ = std::move(file);
    engine->members_ = parsed.members();
    engine->record_ = std::move(parsed.record);
    engine->transform_ = parsed.transform;
    return engine;
}

Engine::Engine(std::string network, std::size_t horizon, std::uint64_t threads, Start start)
    : network_(std::move(network)), horizon_(horizon), threads_(threads), start_(std::move(start)) {
    // The host's allocator is not the driver's: without this, every window's
    // buffers are unmapped after its pass and faulted in again for the next.
    keep_pass_buffers_mapped();
    running_ = std::make_unique<Running>(::getpid(), start_());
}

Engine::~Engine() {
    if (running_->pid != ::getpid()) {
        // Made before a fork: its workers and its lock belong to the parent, and
        // touching either here could wait for ever.
        static_cast<void>(running_.release());
    }
}

void Engine::follow_fork() {
    if (running_->pid != ::getpid()) {
        // Forked since: the workers did not come along. Leave the parent's model
        // untouched and start this process's own.
        auto own = std::make_unique<Running>(::getpid(), start_());
        static_cast<void>(running_.release());
        running_ = std::move(own);
    }
}

void Engine::predict(std::span<const float> x, std::span<float> y) {
    Running& now = *running_;
    if (threads_ == 1) {
        now.model->predict(x, y);  // on the calling thread: callers do not share anything
        return;
    }
    const std::lock_guard lock(now.busy);
    now.model->predict(x, y);
}

}  // namespace morv::python
