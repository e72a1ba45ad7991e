// A loaded model as the driver sees it: its operation table is release (the
// destructor), prepare and predict.
#pragma once

#include <cstddef>
#include <span>

namespace morv {

class Predictor {
public:
    virtual ~Predictor() = default;
    // x: n windows of input_len values; y: n forecasts of output_len values, all overwritten.
    // Blocks until every forecast stands in its slot.
    virtual void predict(std::span<const float> x, std::span<float> y) const = 0;
    // Readies the threads that will compute batches of `windows` windows, so that
    // the timed calls after it do not pay for their setup. Optional: predict works
    // without it, and a model with nothing to ready does nothing.
    virtual void prepare(std::size_t windows) const { static_cast<void>(windows); }
};

}  // namespace morv
