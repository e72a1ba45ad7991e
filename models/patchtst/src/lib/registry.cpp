#include "patchtst/src/lib/registry.hpp"

#include <algorithm>

#include "patchtst/src/lib/predictor.hpp"
#include "patchtst/src/lib/thread_heap.hpp"
#include "support/check.hpp"

namespace morv::patchtst {
namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

LoadResult start(std::optional<std::size_t> dataset, WindowForecast forward, std::uint64_t threads) {
    std::unique_ptr<pool::WorkerPool> workers;
    if (threads > 1) {
        const std::size_t count = std::min<std::uint64_t>(threads, pool::WorkerPool::MAX_WORKERS);
        auto started = pool::WorkerPool::start(count);
        if (auto* error = std::get_if<pool::StartError>(&started)) {
            return ThreadStartFailure{count, error->os_error};
        }
        workers = std::move(std::get<std::unique_ptr<pool::WorkerPool>>(started));
        workers->on_every_worker([](std::size_t) { prepare_thread_heap(); });
    } else {
        prepare_thread_heap();  // the calling thread computes
    }
    return std::make_unique<PatchTstPredictor>(dataset, std::move(forward), std::move(workers));
}

}  // namespace

std::optional<std::size_t> dataset_index(std::string_view name) {
    for (std::size_t i = 0; i < DATASET_NAMES.size(); ++i) {
        const std::string_view entry = DATASET_NAMES[i];
        if (name.size() == entry.size() &&
            std::equal(name.begin(), name.end(), entry.begin(), [](char a, char b) { return fold(a) == fold(b); })) {
            return i;
        }
    }
    return std::nullopt;
}

LoadResult load(std::string_view dataset, std::uint64_t threads, const ForwardPasses& passes) {
    const std::optional<std::size_t> index = dataset_index(dataset);
    if (!index || threads == 0) {
        return UnknownDataset{};
    }
    return start(index, passes[*index], threads);
}

LoadResult load_network(WindowForecast forward, std::uint64_t threads) {
    MORV_CHECK(threads > 0);
    return start(std::nullopt, std::move(forward), threads);
}

}  // namespace morv::patchtst
