// The model object: what it computes for a window and, for more than one thread,
// the worker pool that runs it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "contract/predictor.hpp"
#include "pool/worker_pool.hpp"
#include "support/float_vector.hpp"

namespace morv::patchtst {

// One window's forecast: 2352 values [336][7] in, a new vector of 672 out.
using WindowForecast = std::function<FloatVector(std::span<const float> window)>;

class PatchTstPredictor final : public Predictor {
public:
    // dataset: the built-in network's index, none for a network loaded at run time.
    PatchTstPredictor(std::optional<std::size_t> dataset, WindowForecast forward,
                      std::unique_ptr<pool::WorkerPool> pool)
        : dataset_(dataset), forward_(std::move(forward)), pool_(std::move(pool)) {}

    // Forecast i of y is the forward pass of window i of x. Lengths that do not
    // fit each other end the process before anything is written. A batch of fewer
    // windows than workers runs window i on worker i; a larger one is shared out
    // by the pool's stealing.
    void predict(std::span<const float> x, std::span<float> y) const override;

    // Prepares the heap of each thread that can compute one of `windows` windows
    // (prepare_thread_heap): the calling thread without a pool, otherwise the
    // first min(windows, workers) workers, which are the ones predict gives a
    // batch of that many windows; no worker beyond that count is prepared.
    void prepare(std::size_t windows) const override;

    [[nodiscard]] std::optional<std::size_t> dataset() const { return dataset_; }
    [[nodiscard]] const pool::WorkerPool* pool() const { return pool_.get(); }

private:
    std::optional<std::size_t> dataset_;
    WindowForecast forward_;
    std::unique_ptr<pool::WorkerPool> pool_;  // absent for one thread
};

}  // namespace morv::patchtst
