// What a program hands to the driver: the networks it can run and the shape of
// their forward passes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "contract/load_result.hpp"
#include "contract/predictor.hpp"

namespace morv {

// Windows of `series` series, forecast `horizon` steps each.
struct SeriesShape {
    std::uint64_t series;
    std::uint64_t horizon;

    friend bool operator==(const SeriesShape&, const SeriesShape&) = default;
};

// The first window value a network cannot read, and why it cannot.
struct Unreadable {
    std::uint64_t index;
    std::string why;
};

// A network read from a file: what it was trained for, and its loading, which
// the driver does after reading the windows.
struct FileNetwork {
    std::uint64_t horizon;  // the steps its members were trained for
    std::uint64_t members;
    // The first of `values` the network cannot read, if any (a network that reads
    // logarithms and a value not above 0); empty where it reads every value.
    std::function<std::optional<Unreadable>(std::span<const float> values)> unreadable;
    // Its pass on `threads` threads: a predictor, NetworkFault for a member that
    // is not sound, or ThreadStartFailure.
    std::function<LoadResult(std::uint64_t threads)> load;
};

// Why a file holds no network, as the driver reports it after the path.
struct FileFault {
    std::string text;
};

struct NetworkSource {
    std::span<const std::string_view> datasets;  // the built-in networks (--data)
    LoadResult (*load)(std::string_view dataset, std::uint64_t threads);
    std::uint64_t window_steps;  // steps of each series in a window
    std::uint64_t horizon;       // steps a pass forecasts
    std::uint64_t pass_series;   // series a pass takes
    // A predictor of windows of another shape over the passes' predictor, or
    // null where the program takes only windows of the passes' own shape.
    std::unique_ptr<Predictor> (*for_series)(std::unique_ptr<Predictor> passes, SeriesShape shape) = nullptr;
    // The network of a file (--params), or null where the networks are built in only.
    std::variant<FileNetwork, FileFault> (*read_file)(std::string_view path) = nullptr;

    [[nodiscard]] SeriesShape pass_shape() const { return {.series = pass_series, .horizon = horizon}; }
};

}  // namespace morv
