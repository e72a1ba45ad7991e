#include "softmax_rows.hpp"

#include <immintrin.h>
#include <math.h>

#include <cstring>
#include <limits>

#include "dims.hpp"

namespace morv::patchtst::ops {
namespace {

constexpr std::size_t ROW = N_PATCHES;
constexpr std::size_t VECTORS = ROW / 8;  // 5 full vectors, then 2 values
constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// The NaN-ignoring maximum: maxps(x, m) keeps m where x is NaN, and m never is.
// Which of two equal zeros wins cannot matter, since only x - M is used.
float row_max(const float* r) {
    __m256 m = _mm256_set1_ps(NEG_INF);
    for (std::size_t v = 0; v < VECTORS; ++v) {
        m = _mm256_max_ps(_mm256_loadu_ps(r + 8 * v), m);
    }
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    float max = _mm_cvtss_f32(h);
    for (std::size_t j = 8 * VECTORS; j < ROW; ++j) {
        max = r[j] > max ? r[j] : max;  // a NaN compares false and leaves max
    }
    return max;
}

// out_j = x_j - M, eight at a time.
void subtract(const float* x, float* out, float max) {
    const __m256 m = _mm256_set1_ps(max);
    for (std::size_t v = 0; v < VECTORS; ++v) {
        _mm256_storeu_ps(out + 8 * v, _mm256_sub_ps(_mm256_loadu_ps(x + 8 * v), m));
    }
    for (std::size_t j = 8 * VECTORS; j < ROW; ++j) {
        out[j] = x[j] - max;
    }
}

// e_j / S in place: true divisions, eight at a time.
void divide(float* r, float sum) {
    const __m256 s = _mm256_set1_ps(sum);
    for (std::size_t v = 0; v < VECTORS; ++v) {
        _mm256_storeu_ps(r + 8 * v, _mm256_div_ps(_mm256_loadu_ps(r + 8 * v), s));
    }
    for (std::size_t j = 8 * VECTORS; j < ROW; ++j) {
        r[j] = r[j] / sum;
    }
}

// ROWS rows at once: each row's maximum, its expf calls (one per element), then
// the ROWS sums side by side, each in ascending j from e_0, then the divisions.
// The rows are read from x and transformed in r, their place in the result.
template <std::size_t ROWS>
void softmax_rows_at(const float* x, float* r) {
    for (std::size_t l = 0; l < ROWS; ++l) {
        subtract(x + l * ROW, r + l * ROW, row_max(x + l * ROW));
    }
    // Four calls a turn, in order: a loop of one call takes a third longer where
    // it lies within one 64-byte block of code, so its speed would hang on where
    // the linker puts it (the module's and a program's differ).
#pragma GCC unroll 4
    for (std::size_t j = 0; j < ROWS * ROW; ++j) {
        r[j] = expf(r[j]);
    }
    float sum[ROWS];
    for (std::size_t l = 0; l < ROWS; ++l) {
        sum[l] = r[l * ROW];
    }
    for (std::size_t j = 1; j < ROW; ++j) {
        for (std::size_t l = 0; l < ROWS; ++l) {
            sum[l] = sum[l] + r[l * ROW + j];
        }
    }
    for (std::size_t l = 0; l < ROWS; ++l) {
        divide(r + l * ROW, sum[l]);
    }
}

}  // namespace

// The result starts as a copy of x: complete rows are copied on their first
// pass, the values after the last complete row as they are.
FloatVector softmax_rows(std::span<const float> x) {
    FloatVector out = FloatVector::uninitialized(x.size());
    const std::size_t rows = x.size() / ROW;
    std::size_t row = 0;
    for (; row + 4 <= rows; row += 4) {
        softmax_rows_at<4>(x.data() + row * ROW, out.data() + row * ROW);
    }
    for (; row < rows; ++row) {
        softmax_rows_at<1>(x.data() + row * ROW, out.data() + row * ROW);
    }
    if (const std::size_t tail = x.size() - rows * ROW; tail != 0) {
        std::memcpy(out.data() + rows * ROW, x.data() + rows * ROW, tail * sizeof(float));
    }
    return out;
}

}  // namespace morv::patchtst::ops
