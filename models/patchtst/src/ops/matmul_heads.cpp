#include <immintrin.h>

#include "dims.hpp"
#include "matmul_heads.hpp"
#include "register_tile.hpp"

namespace morv::patchtst::ops {
namespace {

// Lanes below `lanes` (at most 8) set: the columns of a vector that exist.
__m256i first_lanes(std::size_t lanes) {
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(lanes)), index);
}

// Rows i0 .. i0 + R - 1 of one pair, columns c0 .. c0 + 8G - 1 (fewer where n
// ends inside the group).
template <std::size_t R, std::size_t G>
void heads_tile(const float* a, const float* b, float* out, std::size_t k, std::size_t n, std::size_t i0,
                std::size_t c0) {
    MaskedGroups<G> groups;
    bool full[G];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
        const std::size_t start = c0 + 8 * g;
        const std::size_t lanes = start >= n ? 0 : std::min<std::size_t>(8, n - start);
        groups.lanes[g] = first_lanes(lanes);
        full[g] = lanes == 8;
    }
    __m256 sum[R][G];
    register_tile<R, G>(a + i0 * k, k, b + c0, n, k, groups, sum);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (std::size_t g = 0; g < G; ++g) {
            float* to = out + (i0 + r) * n + c0 + 8 * g;
            if (full[g]) {
                _mm256_storeu_ps(to, sum[r][g]);
            } else {
                _mm256_maskstore_ps(to, groups.lanes[g], sum[r][g]);
            }
        }
    }
}

// One pair with complete operands: blocks of 4 rows, the last 2 rows alone;
// 16 columns per step, or 8 where there are no more than 8.
template <std::size_t G>
void complete_pair(const float* a, const float* b, float* out, std::size_t k, std::size_t n) {
    for (std::size_t c0 = 0; c0 < n; c0 += 8 * G) {
        std::size_t i = 0;
        for (; i + 4 <= N_PATCHES; i += 4) {
            heads_tile<4, G>(a, b, out, k, n, i, c0);
        }
        for (; i < N_PATCHES; ++i) {
            heads_tile<1, G>(a, b, out, k, n, i, c0);
        }
    }
}

// The definition step by step, checking each A index before its columns and
// each B index before its use: for operands that may be short.
void checked(std::span<const float> a, std::span<const float> b, float* o, std::size_t k, std::size_t n) {
    for (std::size_t p = 0; p < N_PAIRS; ++p) {
        for (std::size_t i = 0; i < N_PATCHES; ++i) {
            float* row = o + (p * N_PATCHES + i) * n;
            for (std::size_t m = 0; m < k; ++m) {
                const float av = at(a, (p * N_PATCHES + i) * k + m);
                const std::size_t b_row = (p * k + m) * n;
                for (std::size_t j = 0; j < n; ++j) {
                    row[j] = row[j] + av * at(b, b_row + j);
                }
            }
        }
    }
}

}  // namespace

FloatVector matmul_heads(std::span<const float> a, std::span<const float> b, std::size_t k, std::size_t n) {
    FloatVector out = FloatVector::zeros(N_PAIRS * N_PATCHES * n);
    if (a.size() < N_PAIRS * N_PATCHES * k || b.size() < N_PAIRS * k * n) {
        checked(a, b, out.data(), k, n);
        return out;
    }
    // Complete operands: no index can fail, so none is checked.
    for (std::size_t p = 0; p < N_PAIRS; ++p) {
        const float* pa = a.data() + p * N_PATCHES * k;
        const float* pb = b.data() + p * k * n;
        float* po = out.data() + p * N_PATCHES * n;
        if (n <= 8) {
            complete_pair<1>(pa, pb, po, k, n);
        } else {
            complete_pair<2>(pa, pb, po, k, n);
        }
    }
    return out;
}

}  // namespace morv::patchtst::ops
