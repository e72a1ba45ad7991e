#include "model_start.hpp"

#include <algorithm>

namespace morv::patchtst {

LoadResult start_model(std::optional<std::size_t> dataset, WindowForecast forward, std::uint64_t threads) {
    std::unique_ptr<pool::WorkerPool> workers;
    if (threads > 1) {
        // The minimum is taken in 64 bits, before the count is narrowed to size_t.
        const std::size_t count = std::min<std::uint64_t>(threads, pool::WorkerPool::MAX_WORKERS);
        auto started = pool::WorkerPool::start(count);
        if (auto* error = std::get_if<pool::StartError>(&started)) {
            return ThreadStartFailure{count, error->os_error};
        }
        workers = std::move(std::get<std::unique_ptr<pool::WorkerPool>>(started));
    }
    return std::make_unique<PatchTstPredictor>(dataset, std::move(forward), std::move(workers));
}

}  // namespace morv::patchtst
