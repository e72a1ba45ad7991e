// A loaded model as the driver sees it: its operation table is release (the
// destructor) and predict.
#pragma once

#include <span>

namespace morv {

class Predictor {
public:
    virtual ~Predictor() = default;
    // x: n windows of input_len values; y: n forecasts of output_len values, all overwritten.
    // Blocks until every forecast stands in its slot.
    virtual void predict(std::span<const float> x, std::span<float> y) const = 0;
};

}  // namespace morv
