// What a program entry hands to the driver: the one model family it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

namespace morv {

// A loaded model as the driver sees it: its operation table is release (the
// destructor) and predict.
class Predictor {
public:
    virtual ~Predictor() = default;
    // x: n windows of input_len values; y: n forecasts of output_len values, all overwritten.
    // Blocks until every forecast stands in its slot.
    virtual void predict(std::span<const float> x, std::span<float> y) const = 0;
};

// load's reasons for returning no model.
struct UnknownDataset {};
struct ThreadStartFailure {
    std::uint64_t threads;  // the pool size asked for, after the cap
    int os_error;
};

using LoadResult = std::variant<std::unique_ptr<Predictor>, UnknownDataset, ThreadStartFailure>;

struct ModelDescriptor {
    std::string_view name;
    std::span<const std::string_view> datasets;
    LoadResult (*load)(std::string_view dataset, std::uint64_t threads);
    std::uint64_t input_len;
    std::uint64_t output_len;
};

}  // namespace morv
