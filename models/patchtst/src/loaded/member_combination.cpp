#include "member_combination.hpp"

#include "support/check.hpp"

namespace morv::patchtst {

float combine_members(std::span<const float> values) {
    MORV_CHECK(!values.empty());
    float sum = values[0];
    for (std::size_t m = 1; m < values.size(); ++m) {
        sum += values[m];
    }
    return sum / static_cast<float>(values.size());
}

}  // namespace morv::patchtst
