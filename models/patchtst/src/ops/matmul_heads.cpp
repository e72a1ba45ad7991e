/*
 * Multiplies the pairs independently, each on its own slice of a, b and out. matmul_heads picks
 * the path: complete operands with k and n of at least 8 go to tiled_pair, which works on raw
 * pointers, and the rest go to matmul_heads_simple.
 */
#include "patchtst/src/ops/matmul_heads.hpp"

#include <immintrin.h>

#include "patchtst/src/network/dims.hpp"
#include "patchtst/src/ops/register_tile.hpp"

namespace morv::patchtst::ops {
namespace {

constexpr std::size_t ROWS = N_PATCHES;  // rows per pair

// Whole 8-column strips in tiles of 4 rows (the last 2 rows one at a time), then
// the columns past the last strip one by one.
void tiled_pair(const float* a, const float* b, float* out, std::size_t k, std::size_t n) {
    // With n = 21 this gives 2 strips: columns 0 to 15 use the tiles, 16 to 20 the scalar loop.
    const std::size_t strips = n / 8;
    const auto strip_rows = [&]<std::size_t R>(std::size_t row) {
        for (std::size_t s = 0; s < strips; ++s) {
            __m256 sum[R][1];
            // Unmasked loads stay inside a row of b because s < n / 8 keeps 8 * s + 7 below n.
            register_tile<R, 1>(a + row * k, k, b + 8 * s, n, k, WholeGroups{}, sum);
            #pragma GCC unroll 4
            for (std::size_t r = 0; r < R; ++r) {
                _mm256_storeu_ps(out + (row + r) * n + 8 * s, sum[r][0]);
            }
        }
    };
    std::size_t row = 0;
    for (; row + 4 <= ROWS; row += 4) {
        strip_rows.operator()<4>(row);
    }
    for (; row < ROWS; ++row) {
        strip_rows.operator()<1>(row);
    }
    for (row = 0; row < ROWS; ++row) {
        for (std::size_t j = strips * 8; j < n; ++j) {
            float sum = 0.0f;
            for (std::size_t m = 0; m < k; ++m) {
                sum = sum + a[row * k + m] * b[m * n + j];
            }
            out[row * n + j] = sum;
        }
    }
}

}  // namespace

FloatVector matmul_heads(std::span<const float> a, std::span<const float> b, std::size_t k, std::size_t n) {
    // tiled_pair checks no index, so its reads rely on these lengths.
    const bool complete = a.size() >= N_PAIRS * ROWS * k && b.size() >= N_PAIRS * k * n;
    if (k < 8 || n < 8 || !complete) {
        return matmul_heads_simple(a, b, k, n);
    }
    FloatVector out = FloatVector::zeros(N_PAIRS * ROWS * n);
    for (std::size_t p = 0; p < N_PAIRS; ++p) {
        tiled_pair(a.data() + p * ROWS * k, b.data() + p * k * n, out.data() + p * ROWS * n, k, n);
    }
    return out;
}

}  // namespace morv::patchtst::ops
