// Windows that exercise the forward pass: ordinary series and the special values
// that must travel through it unchanged in kind.
#pragma once

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "patchtst/src/network/dims.hpp"

namespace morv::patchtst::testing {

struct NamedWindow {
    std::string name;
    std::vector<float> values;  // [336][7]
};

inline std::vector<float> ordinary_window(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> w(INPUT);
    for (std::size_t t = 0; t < SEQ_LEN; ++t) {
        for (std::size_t c = 0; c < N_VARS; ++c) {
            const float level = 5.0f * static_cast<float>(c) - 10.0f;
            w[t * N_VARS + c] = level + 3.0f * std::sin(static_cast<float>(t) * 0.26f + static_cast<float>(c)) + noise(rng);
        }
    }
    return w;
}

inline std::vector<NamedWindow> special_windows() {
    std::vector<NamedWindow> out;
    out.push_back({"ordinary", ordinary_window(7)});
    out.push_back({"other ordinary", ordinary_window(8)});
    auto constant = ordinary_window(9);
    for (std::size_t t = 0; t < SEQ_LEN; ++t) {
        constant[t * N_VARS + 3] = 4.25f;
    }
    out.push_back({"constant variable", constant});
    out.push_back({"all zeros", std::vector<float>(INPUT, 0.0f)});
    auto nan = ordinary_window(10);
    nan[100 * N_VARS + 2] = std::numeric_limits<float>::quiet_NaN();
    out.push_back({"NaN in variable 2", nan});
    auto inf = ordinary_window(11);
    inf[335 * N_VARS + 6] = std::numeric_limits<float>::infinity();
    out.push_back({"infinity in variable 6", inf});
    auto large = ordinary_window(12);
    for (float& v : large) {
        v *= 1e18f;
    }
    out.push_back({"very large values", large});
    return out;
}

}  // namespace morv::patchtst::testing
