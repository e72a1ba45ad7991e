#include "patchtst/src/ops/matmul_heads.hpp"

#include <immintrin.h>

#include "patchtst/src/network/dims.hpp"

namespace morv::patchtst::ops {
namespace {

constexpr std::size_t ROWS = N_PATCHES;  // rows per pair

void tiled_pair(const float* a, const float* b, float* out, std::size_t k, std::size_t n) {
    const std::size_t strips = n / 8;
    for (std::size_t row = 0; row + 4 <= ROWS; row += 4) {
        const float* a0 = a + row * k;
        for (std::size_t s = 0; s < strips; ++s) {
            __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
            __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
            for (std::size_t m = 0; m < k; ++m) {
                const __m256 bv = _mm256_loadu_ps(b + m * n + 8 * s);
                acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(_mm256_set1_ps(a0[m]), bv));
                acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(_mm256_set1_ps(a0[k + m]), bv));
                acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(_mm256_set1_ps(a0[2 * k + m]), bv));
                acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(_mm256_set1_ps(a0[3 * k + m]), bv));
            }
            float* o = out + row * n + 8 * s;
            _mm256_storeu_ps(o, acc0);
            _mm256_storeu_ps(o + n, acc1);
            _mm256_storeu_ps(o + 2 * n, acc2);
            _mm256_storeu_ps(o + 3 * n, acc3);
        }
    }
    for (std::size_t row = ROWS / 4 * 4; row < ROWS; ++row) {
        for (std::size_t s = 0; s < strips; ++s) {
            __m256 acc = _mm256_setzero_ps();
            for (std::size_t m = 0; m < k; ++m) {
                acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(a[row * k + m]), _mm256_loadu_ps(b + m * n + 8 * s)));
            }
            _mm256_storeu_ps(out + row * n + 8 * s, acc);
        }
    }
    for (std::size_t row = 0; row < ROWS; ++row) {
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
