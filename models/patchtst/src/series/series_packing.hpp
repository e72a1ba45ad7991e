// Any number of series packed seven to a forward pass. The network forecasts each
// variable of a window on its own (normalisation, patches, attention and head are
// per variable), so a series' forecast depends on its 336 values alone, whatever
// fills the window's other slots.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "contract/network_source.hpp"
#include "contract/predictor.hpp"

namespace morv::patchtst {

// n windows of k series each: [n][336][k], series (w, v) the w * k + v-th.
struct SeriesLayout {
    std::size_t windows;
    std::size_t series;  // per window, at least 1

    [[nodiscard]] std::size_t total() const { return windows * series; }
    // Forward passes of 7 slots that hold them all.
    [[nodiscard]] std::size_t passes() const;
};

// The series of x [n][336][k] in the slots of passes [p][336][7], the s-th series in
// pass s / 7, slot s % 7; slots past the last series hold zeros.
std::vector<float> pack(std::span<const float> x, SeriesLayout layout);

// The first `steps` steps of each series' forecast, from the passes' forecasts
// [p][96][7] back to y [n][steps][k].
void unpack(std::span<const float> forecasts, SeriesLayout layout, std::size_t steps, std::span<float> y);

// Forecasts passes [p][336][7] into [p][96][7]: a model's predict.
using PassPredict = std::function<void(std::span<const float> passes, std::span<float> forecasts)>;

// The first `steps` steps of each series' forecast, y [n][steps][k] from x
// [n][336][k]. Windows of seven series forecast in full are the passes and go
// to `predict` as they are; any other shape is packed, and unpacked after.
void forecast_series(std::span<const float> x, SeriesLayout layout, std::size_t steps, std::span<float> y,
                     const PassPredict& predict);

// A predictor of windows of `shape` over a predictor of passes: its predict is
// forecast_series, its prepare readies what the windows' passes take.
std::unique_ptr<Predictor> series_predictor(std::unique_ptr<Predictor> passes, SeriesShape shape);

}  // namespace morv::patchtst
