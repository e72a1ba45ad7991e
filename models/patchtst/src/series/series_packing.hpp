// Any number of series packed seven to a forward pass. The network forecasts each
// variable of a window on its own (normalisation, patches, attention and head are
// per variable), so a series' forecast depends on its 336 values alone, whatever
// fills the window's other slots.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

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

// Passes packed, forecast and unpacked at a time: beside the windows and their
// forecasts, a run of another shape holds this many passes and their forecasts
// (24.8 MB), however many series it has, and a pool still gets many passes a
// worker between two rounds.
inline constexpr std::size_t PASSES_AT_ONCE = 2048;

// Passes first_pass, first_pass + 1, ... of the series of x [n][336][k] into
// `passes` [count][336][7]: the s-th series in pass s / 7, slot s % 7; slots past
// the last series hold zeros.
void pack(std::span<const float> x, SeriesLayout layout, std::size_t first_pass, std::span<float> passes);

// The first `steps` steps of each series' forecast in passes first_pass, ... of
// `forecasts` [count][96][7], into their places in y [n][steps][k].
void unpack(std::span<const float> forecasts, SeriesLayout layout, std::size_t first_pass, std::size_t steps,
            std::span<float> y);

// Forecasts passes [p][336][7] into [p][96][7]: a model's predict.
using PassPredict = std::function<void(std::span<const float> passes, std::span<float> forecasts)>;

// The first `steps` steps of each series' forecast, y [n][steps][k] from x
// [n][336][k]. Windows of seven series forecast in full are the passes and go
// to `predict` as they are; any other shape goes PASSES_AT_ONCE passes a call,
// packed before (windows of seven are already passes) and unpacked after.
void forecast_series(std::span<const float> x, SeriesLayout layout, std::size_t steps, std::span<float> y,
                     const PassPredict& predict);

// A predictor of windows of `shape` over a predictor of passes: its predict is
// forecast_series, its prepare readies what the windows' passes take.
std::unique_ptr<Predictor> series_predictor(std::unique_ptr<Predictor> passes, SeriesShape shape);

}  // namespace morv::patchtst
