// The unrolled build's dense layer, every size a constant. It reads a table block
// of bias [OUT] followed by the weight transposed to [IN][OUT]: for a tile of rows
// and 8-column groups, the 8 weights of input k are one vector, each row's x(r, k)
// is broadcast, and the products go to 8 sums per row and group that start at +0,
// in ascending k; the biases are added last. Each output keeps its own sum, so
// the size of the tile changes no value: the results equal those of the scalar
// kernel. Tiles of 6 rows by 16 columns keep twelve sums in flight; the head's 7
// rows go as one tile, so its large weight is read once.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <span>
#include <type_traits>

#include "register_tile.hpp"
#include "support/check.hpp"
#include "support/float_vector.hpp"

namespace morv::patchtst::ops {

// Rows r0 .. r0 + R - 1 and columns c0 .. c0 + 8G - 1 of the result.
template <std::size_t R, std::size_t G, std::size_t IN, std::size_t OUT>
[[gnu::always_inline]] inline void dense_tile(const float* x, const float* weight, const float* bias, float* y,
                                              std::size_t r0, std::size_t c0) {
    __m256 sum[R][G];
    register_tile<R, G>(x + r0 * IN, IN, weight + c0, OUT, std::integral_constant<std::size_t, IN>{}, WholeGroups{},
                        sum);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (std::size_t g = 0; g < G; ++g) {
            _mm256_storeu_ps(y + (r0 + r) * OUT + c0 + 8 * g,
                             _mm256_add_ps(sum[r][g], _mm256_loadu_ps(bias + c0 + 8 * g)));
        }
    }
}

template <std::size_t ROWS, std::size_t IN, std::size_t OUT>
[[gnu::always_inline]] inline FloatVector unrolled_dense(std::span<const float> x, const float* block) {
    static_assert(OUT % 8 == 0);
    constexpr std::size_t G = OUT % 16 == 0 ? 2 : 1;  // 8-column groups per tile
    MORV_CHECK(x.size() == ROWS * IN);
    const float* bias = block;
    const float* weight = block + OUT;  // [IN][OUT]
    FloatVector y = FloatVector::zeros(ROWS * OUT);
    if constexpr (ROWS <= 8) {
        for (std::size_t c = 0; c < OUT; c += 8) {
            dense_tile<ROWS, 1, IN, OUT>(x.data(), weight, bias, y.data(), 0, c);
        }
    } else {
        constexpr std::size_t R = 6;  // 12 sums, two weight vectors and a broadcast: 15 registers
        constexpr std::size_t BLOCKED = ROWS / R * R;
        for (std::size_t r = 0; r < BLOCKED; r += R) {
            for (std::size_t c = 0; c < OUT; c += 8 * G) {
                dense_tile<R, G, IN, OUT>(x.data(), weight, bias, y.data(), r, c);
            }
        }
        if constexpr (ROWS % R != 0) {
            for (std::size_t c = 0; c < OUT; c += 8 * G) {
                dense_tile<ROWS % R, G, IN, OUT>(x.data(), weight, bias, y.data(), BLOCKED, c);
            }
        }
    }
    return y;
}

}  // namespace morv::patchtst::ops
