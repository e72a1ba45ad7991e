#include "network_forward.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "block_network.hpp"
#include "dims.hpp"
#include "member_combination.hpp"
#include "support/check.hpp"

namespace morv::patchtst {

WindowForecast network_forward(std::span<const float> blocks) {
    MORV_CHECK(!blocks.empty() && blocks.size() % PARAM_COUNT == 0);
    const std::size_t count = blocks.size() / PARAM_COUNT;
    if (count == 1) {
        return block_forward(blocks);
    }
    std::vector<WindowForecast> members;
    members.reserve(count);
    for (std::size_t m = 0; m < count; ++m) {
        try {
            members.push_back(block_forward(blocks.subspan(m * PARAM_COUNT, PARAM_COUNT)));
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("member " + std::to_string(m + 1) + " of " + std::to_string(count) + ": " +
                                        e.what());
        }
    }
    return [members = std::move(members)](std::span<const float> window) {
        std::vector<FloatVector> forecasts;
        forecasts.reserve(members.size());
        for (const WindowForecast& member : members) {
            forecasts.push_back(member(window));
            MORV_CHECK(forecasts.back().size() == OUTPUT);
        }
        FloatVector combined = FloatVector::uninitialized(OUTPUT);
        std::vector<float> values(members.size());
        for (std::size_t i = 0; i < OUTPUT; ++i) {
            for (std::size_t m = 0; m < forecasts.size(); ++m) {
                values[m] = forecasts[m][i];
            }
            combined[i] = combine_members(values);
        }
        return combined;
    };
}

}  // namespace morv::patchtst
