#include "series_packing.hpp"

#include "dims.hpp"
#include "support/check.hpp"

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

    void prepare(std::size_t windows) const override {
        passes_->prepare(SeriesLayout{.windows = windows, .series = shape_.series}.passes());
    }

private:
    std::unique_ptr<Predictor> passes_;
    SeriesShape shape_;
};

}  // namespace

std::size_t SeriesLayout::passes() const { return (total() + N_VARS - 1) / N_VARS; }

std::vector<float> pack(std::span<const float> x, SeriesLayout layout) {
    const std::size_t k = layout.series;
    MORV_CHECK(x.size() == layout.windows * SEQ_LEN * k);
    std::vector<float> packed(layout.passes() * INPUT, 0.0f);
    for (std::size_t s = 0; s < layout.total(); ++s) {
        const float* from = x.data() + s / k * SEQ_LEN * k + s % k;
        float* to = packed.data() + s / N_VARS * INPUT + s % N_VARS;
        for (std::size_t t = 0; t < SEQ_LEN; ++t) {
            to[t * N_VARS] = from[t * k];
        }
    }
    return packed;
}

void unpack(std::span<const float> forecasts, SeriesLayout layout, std::size_t steps, std::span<float> y) {
    const std::size_t k = layout.series;
    MORV_CHECK(forecasts.size() == layout.passes() * OUTPUT && steps <= PRED_LEN &&
               y.size() == layout.windows * steps * k);
    for (std::size_t s = 0; s < layout.total(); ++s) {
        const float* from = forecasts.data() + s / N_VARS * OUTPUT + s % N_VARS;
        float* to = y.data() + s / k * steps * k + s % k;
        for (std::size_t t = 0; t < steps; ++t) {
            to[t * k] = from[t * N_VARS];
        }
    }
}

void forecast_series(std::span<const float> x, SeriesLayout layout, std::size_t steps, std::span<float> y,
                     const PassPredict& predict) {
    if (layout.series == N_VARS && steps == PRED_LEN) {
        predict(x, y);  // the windows are the passes
        return;
    }
    const std::vector<float> passes = pack(x, layout);
    std::vector<float> forecasts(layout.passes() * OUTPUT);
    predict(passes, forecasts);
    unpack(forecasts, layout, steps, y);
}

std::unique_ptr<Predictor> series_predictor(std::unique_ptr<Predictor> passes, SeriesShape shape) {
    return std::make_unique<SeriesPredictor>(std::move(passes), shape);
}

}  // namespace morv::patchtst
