// The model object: which network to run and, for more than one thread, the
// worker pool that runs it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "contract/predictor.hpp"
#include "patchtst/src/lib/forward.hpp"
#include "pool/worker_pool.hpp"

namespace morv::patchtst {

class PatchTstPredictor final : public Predictor {
public:
    PatchTstPredictor(std::size_t dataset, ForwardPass forward, std::unique_ptr<pool::WorkerPool> pool)
        : dataset_(dataset), forward_(forward), pool_(std::move(pool)) {}

    // Forecast i of y is the forward pass of window i of x. Lengths that do not
    // fit each other end the process before anything is written.
    void predict(std::span<const float> x, std::span<float> y) const override;

    [[nodiscard]] std::size_t dataset() const { return dataset_; }
    [[nodiscard]] const pool::WorkerPool* pool() const { return pool_.get(); }

private:
    std::size_t dataset_;
    ForwardPass forward_;  // the dataset's network, in the program's form
    std::unique_ptr<pool::WorkerPool> pool_;  // absent for one thread
};

}  // namespace morv::patchtst
