// The register tile of every product in the network: R rows of A by G groups of
// 8 columns of B, over a depth of K. Each output keeps its own running sum in a
// register from +0; the products of A's broadcast value and B's 8 columns are
// added in ascending depth, without fused multiply-add. The size of the tile
// changes no value: each sum is the scalar definition's.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace morv::patchtst::ops {

// A tile whose column groups all lie inside B's rows.
struct WholeGroups {
    [[gnu::always_inline]] static __m256 load(const float* at, std::size_t /*group*/) { return _mm256_loadu_ps(at); }
};

// A tile whose last groups may run past the end of B's rows: the lanes past it
// are neither read nor, by the caller, written.
template <std::size_t G>
struct MaskedGroups {
    __m256i lanes[G];
    [[gnu::always_inline]] __m256 load(const float* at, std::size_t group) const {
        return _mm256_maskload_ps(at, lanes[group]);
    }
};

// sum[r][g] = A(r, 0..depth) . B(0..depth, 8g .. 8g + 7), where A(r, m) is
// a[r * a_stride + m] and B(m, j) is b[m * b_stride + j]. `depth` may be a
// std::integral_constant, so that a layer of constant size is unrolled.
template <std::size_t R, std::size_t G, class Depth, class Groups>
[[gnu::always_inline]] inline void register_tile(const float* a, std::size_t a_stride, const float* b,
                                                 std::size_t b_stride, Depth depth, const Groups& groups,
                                                 __m256 (&sum)[R][G]) {
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (std::size_t g = 0; g < G; ++g) {
            sum[r][g] = _mm256_setzero_ps();
        }
    }
    for (std::size_t m = 0; m < depth; ++m) {
        __m256 bv[G];
#pragma GCC unroll 8
        for (std::size_t g = 0; g < G; ++g) {
            bv[g] = groups.load(b + m * b_stride + 8 * g, g);
        }
#pragma GCC unroll 8
        for (std::size_t r = 0; r < R; ++r) {
            const __m256 av = _mm256_broadcast_ss(a + r * a_stride + m);
#pragma GCC unroll 8
            for (std::size_t g = 0; g < G; ++g) {
                sum[r][g] = _mm256_add_ps(sum[r][g], _mm256_mul_ps(av, bv[g]));
            }
        }
    }
}

}  // namespace morv::patchtst::ops
