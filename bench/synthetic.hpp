// Inputs of the benchmarks, made without any outside data: uniform random values
// with a fixed seed, and windows of smooth series with noise, so that instance
// normalisation sees realistic windows.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "patchtst/src/network/dims.hpp"

namespace morv::bench {

inline std::vector<float> uniform(std::size_t len, float lo, float hi, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> values(len);
    for (float& v : values) {
        v = dist(gen);
    }
    return values;
}

// count windows [336][7]: a daily cycle, a level per variable, noise.
inline std::vector<float> synthetic_windows(std::size_t count) {
    using patchtst::INPUT, patchtst::N_VARS;
    const std::vector<float> noise = uniform(count * INPUT, -0.1f, 0.1f, 8);
    std::vector<float> windows(count * INPUT);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const std::size_t w = i / INPUT, t = i % INPUT / N_VARS, v = i % N_VARS;
        windows[i] = static_cast<float>(v) + std::sin(0.26f * static_cast<float>(t + 5 * w + 3 * v)) + noise[i];
    }
    return windows;
}

}  // namespace morv::bench
