#include "patchtst/src/lib/member_combination.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/check.hpp"

namespace morv::patchtst {

float combine_members(std::span<float> values) {
    MORV_CHECK(!values.empty());
    if (std::ranges::any_of(values, [](float v) { return std::isnan(v); })) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    std::ranges::sort(values,
                      [](float a, float b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); });
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0f;
}

}  // namespace morv::patchtst
