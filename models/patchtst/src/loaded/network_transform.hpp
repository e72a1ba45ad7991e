// What a network's members read and write: the values of the windows as they
// are, or their natural logarithms (a network trained on series whose changes
// are proportional to their level). A logarithm network's forecast is the
// exponential of its members' combined forecast, so the combination is a
// geometric mean.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "predictor.hpp"

namespace morv::patchtst {

enum class NetworkTransform : std::uint32_t { none = 0, log = 1 };

// Its name in messages and records: "none" or "log".
std::string_view transform_name(NetworkTransform transform);

// The network's pass under `transform`: for log, logf of every window value
// before `inner` and expf of every value it forecasts, one call an element.
// A window value that is not above 0 gives its series NaN forecasts.
WindowForecast transformed(WindowForecast inner, NetworkTransform transform);

// Why a value is unreadable under `transform`, as messages say it.
std::string_view unreadable_why(NetworkTransform transform);

// The index of the first value `transform` cannot read (for log: one not both
// above 0 and finite), if any.
std::optional<std::size_t> first_unreadable(std::span<const float> values, NetworkTransform transform);

}  // namespace morv::patchtst
