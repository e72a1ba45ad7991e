#include "network_transform.hpp"

#include <cmath>

namespace morv::patchtst {

std::string_view transform_name(NetworkTransform transform) {
    return transform == NetworkTransform::log ? "log" : "none";
}

std::string_view unreadable_why(NetworkTransform transform) {
    return transform == NetworkTransform::log ? "this network reads the logarithms of its windows, of values above 0"
                                              : "";
}

WindowForecast transformed(WindowForecast inner, NetworkTransform transform) {
    if (transform == NetworkTransform::none) {
        return inner;
    }
    return [inner = std::move(inner)](std::span<const float> window) {
        FloatVector logs = FloatVector::uninitialized(window.size());
        for (std::size_t i = 0; i < window.size(); ++i) {
            logs[i] = logf(window[i]);
        }
        FloatVector forecast = inner(logs.span());
        for (float& value : forecast) {
            value = expf(value);
        }
        return forecast;
    };
}

std::optional<std::size_t> first_unreadable(std::span<const float> values, NetworkTransform transform) {
    if (transform == NetworkTransform::log) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!(values[i] > 0.0F && std::isfinite(values[i]))) {
                return i;
            }
        }
    }
    return std::nullopt;
}

}  // namespace morv::patchtst
