// Inputs of the benchmarks, made without any outside data: uniform random operands
// with a fixed seed, and the fixture windows of the project's one generator of
// synthetic windows, so that instance normalisation sees realistic windows.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "cli/files.hpp"
#include "dims.hpp"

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

// count windows [336][7]: the fixture windows, round and round.
inline std::vector<float> synthetic_windows(std::size_t count) {
    using patchtst::INPUT;
    const WindowBatch fixtures = read_windows(MORV_FIXTURE_WINDOWS, INPUT);
    std::vector<float> windows(count * INPUT);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        windows[i] = fixtures.values.data()[i % (fixtures.n * INPUT)];
    }
    return windows;
}

}  // namespace morv::bench
