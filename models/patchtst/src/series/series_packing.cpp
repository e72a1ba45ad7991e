#include "series_packing.hpp"

#include <algorithm>
#include <array>

#include "dims.hpp"
#include "support/check.hpp"
#include "support/float_vector.hpp"

namespace morv::patchtst {
namespace {

class SeriesPredictor final : public Predictor {
public:
    SeriesPredictor(std::unique_ptr<Predictor> passes, SeriesShape shape) : passes_(std::move(passes)), shape_(shape) {}

    void predict(std::span<const float> x, std::span<float> y) const override {
        const std::size_t window_len = SEQ_LEN * shape_.series;
        MORV_CHECK(x.size() % window_len == 0);
        const SeriesLayout layout{.windows = x.size() / window_len, .series = shape_.series};
        forecast_series(
            x, layout, shape_.horizon, y,
            [this](std::span<const float> passes, std::span<float> forecasts) { passes_->predict(passes, forecasts); });
    }

    // Predict hands over at most PASSES_AT_ONCE passes a call, which fall to workers readied for all of them.
    void prepare(std::size_t windows) const override {
        passes_->prepare(SeriesLayout{.windows = windows, .series = shape_.series}.passes());
    }

private:
    std::unique_ptr<Predictor> passes_;
    SeriesShape shape_;
};

// Where each slot of a pass finds its series' first step in windows of `steps`
// steps of the layout's series (the windows, or the forecasts); null past the
// last series.
template <class Value>
std::array<Value*, N_VARS> slot_series(Value* values, SeriesLayout layout, std::size_t pass, std::size_t steps) {
    const std::size_t k = layout.series;
    std::array<Value*, N_VARS> slots{};
    for (std::size_t slot = 0; slot < N_VARS; ++slot) {
        const std::size_t s = pass * N_VARS + slot;
        slots[slot] = s < layout.total() ? values + s / k * steps * k + s % k : nullptr;
    }
    return slots;
}

}  // namespace

std::size_t SeriesLayout::passes() const { return (total() + N_VARS - 1) / N_VARS; }

void pack(std::span<const float> x, SeriesLayout layout, std::size_t first_pass, std::span<float> passes) {
    const std::size_t k = layout.series, count = passes.size() / INPUT;
    MORV_CHECK(x.size() == layout.windows * SEQ_LEN * k && passes.size() % INPUT == 0 &&
               first_pass + count <= layout.passes());
    for (std::size_t p = 0; p < count; ++p) {
        const std::array<const float*, N_VARS> from = slot_series(x.data(), layout, first_pass + p, SEQ_LEN);
        float* to = passes.data() + p * INPUT;
        // Step by step, so that the slots' neighbouring series are read together.
        for (std::size_t t = 0; t < SEQ_LEN; ++t) {
            for (std::size_t slot = 0; slot < N_VARS; ++slot) {
                to[t * N_VARS + slot] = from[slot] ? from[slot][t * k] : 0.0f;
            }
        }
    }
}

void unpack(std::span<const float> forecasts, SeriesLayout layout, std::size_t first_pass, std::size_t steps,
            std::span<float> y) {
    const std::size_t k = layout.series, count = forecasts.size() / OUTPUT;
    MORV_CHECK(forecasts.size() % OUTPUT == 0 && first_pass + count <= layout.passes() && steps <= PRED_LEN &&
               y.size() == layout.windows * steps * k);
    for (std::size_t p = 0; p < count; ++p) {
        const std::array<float*, N_VARS> to = slot_series(y.data(), layout, first_pass + p, steps);
        const float* from = forecasts.data() + p * OUTPUT;
        for (std::size_t t = 0; t < steps; ++t) {
            for (std::size_t slot = 0; slot < N_VARS; ++slot) {
                if (to[slot]) {
                    to[slot][t * k] = from[t * N_VARS + slot];
                }
            }
        }
    }
}

void forecast_series(std::span<const float> x, SeriesLayout layout, std::size_t steps, std::span<float> y,
                     const PassPredict& predict) {
    const bool windows_are_passes = layout.series == N_VARS;
    if (windows_are_passes && steps == PRED_LEN) {
        predict(x, y);  // the windows are the passes
        return;
    }
    MORV_CHECK(x.size() == layout.windows * SEQ_LEN * layout.series);
    const std::size_t passes = layout.passes(), at_once = std::min(passes, PASSES_AT_ONCE);
    FloatVector packed = windows_are_passes ? FloatVector() : FloatVector::uninitialized(at_once * INPUT);
    FloatVector forecasts = FloatVector::uninitialized(at_once * OUTPUT);
    for (std::size_t first = 0; first < passes; first += at_once) {
        const std::size_t count = std::min(at_once, passes - first);
        std::span<const float> in;
        if (windows_are_passes) {
            in = x.subspan(first * INPUT, count * INPUT);
        } else {
            const std::span<float> into = packed.span().first(count * INPUT);
            pack(x, layout, first, into);
            in = into;
        }
        const std::span<float> out = forecasts.span().first(count * OUTPUT);
        predict(in, out);
        unpack(out, layout, first, steps, y);
    }
}

std::unique_ptr<Predictor> series_predictor(std::unique_ptr<Predictor> passes, SeriesShape shape) {
    return std::make_unique<SeriesPredictor>(std::move(passes), shape);
}

}  // namespace morv::patchtst
