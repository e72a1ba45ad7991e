// The unrolled build's dense layer, every size a constant. It reads a table block
// of bias [OUT] followed by the weight transposed to [IN][OUT]: for a block of rows
// and 8 consecutive outputs, the 8 weights of input k are one vector, each row's
// x(r, k) is broadcast, and the products go to 8 sums per row that start at +0,
// in ascending k; the biases are added last. Rows go in blocks of 4, the rest one
// at a time. This is the order of the dense-layer definition, so the values equal
// those of the scalar kernel.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <span>

#include "support/fatal.hpp"
#include "support/float_vector.hpp"

namespace morv::patchtst::ops {

template <std::size_t ROWS, std::size_t IN, std::size_t OUT>
[[gnu::always_inline]] inline FloatVector unrolled_dense(std::span<const float> x, const float* block) {
    static_assert(OUT % 8 == 0);
    check(x.size() == ROWS * IN, "x.len() == ROWS * IN");
    const float* bias = block;
    const float* weight = block + OUT;  // [IN][OUT]
    FloatVector y = FloatVector::zeros(ROWS * OUT);
    const float* xs = x.data();
    float* ys = y.data();

    constexpr std::size_t BLOCKED = ROWS / 4 * 4;
    for (std::size_t r = 0; r < BLOCKED; r += 4) {
        for (std::size_t g = 0; g < OUT; g += 8) {
            __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
            __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
            for (std::size_t k = 0; k < IN; ++k) {
                const __m256 w = _mm256_loadu_ps(weight + k * OUT + g);
                s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_set1_ps(xs[(r + 0) * IN + k]), w));
                s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_set1_ps(xs[(r + 1) * IN + k]), w));
                s2 = _mm256_add_ps(s2, _mm256_mul_ps(_mm256_set1_ps(xs[(r + 2) * IN + k]), w));
                s3 = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_set1_ps(xs[(r + 3) * IN + k]), w));
            }
            const __m256 b = _mm256_loadu_ps(bias + g);
            _mm256_storeu_ps(ys + (r + 0) * OUT + g, _mm256_add_ps(s0, b));
            _mm256_storeu_ps(ys + (r + 1) * OUT + g, _mm256_add_ps(s1, b));
            _mm256_storeu_ps(ys + (r + 2) * OUT + g, _mm256_add_ps(s2, b));
            _mm256_storeu_ps(ys + (r + 3) * OUT + g, _mm256_add_ps(s3, b));
        }
    }
    for (std::size_t r = BLOCKED; r < ROWS; ++r) {
        for (std::size_t g = 0; g < OUT; g += 8) {
            __m256 s = _mm256_setzero_ps();
            for (std::size_t k = 0; k < IN; ++k) {
                s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(xs[r * IN + k]), _mm256_loadu_ps(weight + k * OUT + g)));
            }
            _mm256_storeu_ps(ys + r * OUT + g, _mm256_add_ps(s, _mm256_loadu_ps(bias + g)));
        }
    }
    return y;
}

}  // namespace morv::patchtst::ops
