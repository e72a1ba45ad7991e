#include "models/patchtst/src/ops/softmax_rows.hpp"

#include <immintrin.h>

#include <math.h>
#include <limits>

#include "models/patchtst/src/lib/dims.hpp"

namespace morv::patchtst::ops {
namespace {

constexpr std::size_t ROW = N_PATCHES;

// Four rows at once, one row per lane. maxps(x, m) keeps m where x is NaN.
void softmax_four_rows(float* r) {
    const auto column = [r](std::size_t j) { return _mm_set_ps(r[3 * ROW + j], r[2 * ROW + j], r[ROW + j], r[j]); };
    __m128 max = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    for (std::size_t j = 0; j < ROW; ++j) {
        max = _mm_max_ps(column(j), max);
    }
    __m128 sum = _mm_setzero_ps();
    for (std::size_t j = 0; j < ROW; ++j) {
        alignas(16) float e[4];
        _mm_store_ps(e, _mm_sub_ps(column(j), max));
        for (std::size_t lane = 0; lane < 4; ++lane) {
            e[lane] = expf(e[lane]);
            r[lane * ROW + j] = e[lane];
        }
        sum = _mm_add_ps(sum, _mm_load_ps(e));
    }
    for (std::size_t j = 0; j < ROW; ++j) {
        alignas(16) float q[4];
        _mm_store_ps(q, _mm_div_ps(column(j), sum));
        for (std::size_t lane = 0; lane < 4; ++lane) {
            r[lane * ROW + j] = q[lane];
        }
    }
}

void softmax_one_row(float* r) {
    float max = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < ROW; ++j) {
        max = r[j] > max ? r[j] : max;  // a NaN compares false and leaves max
    }
    float sum = 0.0f;
    for (std::size_t j = 0; j < ROW; ++j) {
        r[j] = expf(r[j] - max);
        sum = sum + r[j];
    }
    for (std::size_t j = 0; j < ROW; ++j) {
        r[j] = r[j] / sum;
    }
}

}  // namespace

FloatVector softmax_rows(std::span<const float> x) {
    FloatVector out = FloatVector::copy_of(x);
    const std::size_t rows = x.size() / ROW;
    std::size_t row = 0;
    for (; row + 4 <= rows; row += 4) {
        softmax_four_rows(out.data() + row * ROW);
    }
    for (; row < rows; ++row) {
        softmax_one_row(out.data() + row * ROW);
    }
    return out;
}

}  // namespace morv::patchtst::ops
