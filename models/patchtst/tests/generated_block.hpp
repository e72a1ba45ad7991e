// Seeded parameter blocks in the canonical layout, for tests that must not depend
// on trained values: weights scaled by fan-in, positive variances, scale 0.5.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "layout.hpp"

namespace morv::patchtst::testing {

inline std::vector<float> generated_block(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> block(PARAM_COUNT);
    const auto fill = [&](std::size_t at, std::size_t count, float spread, float centre = 0.0f) {
        for (std::size_t i = 0; i < count; ++i) {
            block[at + i] = centre + spread * unit(rng);
        }
    };
    const auto dense = [&](std::size_t at, DenseShape s) {
        const float spread = 1.0f / std::sqrt(static_cast<float>(s.in));
        fill(at, s.in * s.out, spread);
        fill(at + s.in * s.out, s.out, spread);
    };
    fill(canonical::POS_TABLE, N_PATCHES * D_MODEL, 0.1f);
    dense(canonical::PATCH_WEIGHT, PATCH_DENSE);
    for (std::size_t l = 0; l < N_LAYERS; ++l) {
        const std::size_t base = canonical::layer(l);
        for (std::size_t at : {canonical::Q_WEIGHT, canonical::K_WEIGHT, canonical::V_WEIGHT, canonical::PROJ_WEIGHT}) {
            dense(base + at, ATTN_DENSE);
        }
        block[base + canonical::ATTN_SCALE_AT] = ATTN_SCALE;
        fill(base + canonical::NORM1, D_MODEL, 0.3f, 1.0f);
        fill(base + canonical::NORM1 + D_MODEL, D_MODEL, 0.2f);
        dense(base + canonical::FF1_WEIGHT, FF1_DENSE);
        dense(base + canonical::FF2_WEIGHT, FF2_DENSE);
        fill(base + canonical::NORM2, D_MODEL, 0.3f, 1.0f);
        fill(base + canonical::NORM2 + D_MODEL, D_MODEL, 0.2f);
        const std::size_t stats = canonical::stats(l);
        fill(stats, D_MODEL, 0.3f);                  // norm1 mean
        fill(stats + D_MODEL, D_MODEL, 0.5f, 1.0f);  // norm1 var, in [0.5, 1.5]
        fill(stats + 2 * D_MODEL, D_MODEL, 0.3f);    // norm2 mean
        fill(stats + 3 * D_MODEL, D_MODEL, 0.5f, 1.0f);
    }
    dense(canonical::HEAD_WEIGHT, HEAD_DENSE);
    return block;
}

}  // namespace morv::patchtst::testing
