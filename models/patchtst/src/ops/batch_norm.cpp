#include "batch_norm.hpp"

#include <immintrin.h>

#include <algorithm>

namespace morv::patchtst::ops {

FloatVector batch_norm(std::span<const float> x, Channels weight, Channels bias, Channels mean, Channels var) {
    FloatVector inv = FloatVector::uninitialized(D_MODEL);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 eps = _mm256_set1_ps(EPS);
    for (std::size_t c = 0; c < D_MODEL; c += 8) {
        const __m256 root = _mm256_sqrt_ps(_mm256_add_ps(_mm256_loadu_ps(var.data() + c), eps));
        _mm256_storeu_ps(inv.data() + c, _mm256_div_ps(one, root));
    }

    // A channel holds runs of 42 values: eight values per step within a run, the
    // last two of a run (and of an incomplete run) one at a time.
    FloatVector out = FloatVector::uninitialized(x.size());
    const float* in = x.data();
    float* o = out.data();
    for (std::size_t run = 0; run * N_PATCHES < x.size(); ++run) {
        const std::size_t c = run % D_MODEL;
        const std::size_t start = run * N_PATCHES;
        const std::size_t end = std::min(start + N_PATCHES, x.size());
        const __m256 m = _mm256_set1_ps(mean[c]), s = _mm256_set1_ps(inv[c]);
        const __m256 w = _mm256_set1_ps(weight[c]), b = _mm256_set1_ps(bias[c]);
        std::size_t i = start;
        for (; i + 8 <= end; i += 8) {
            const __m256 scaled = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(in + i), m), s);
            _mm256_storeu_ps(o + i, _mm256_add_ps(_mm256_mul_ps(scaled, w), b));
        }
        for (; i < end; ++i) {
            o[i] = ((in[i] - mean[c]) * inv[c]) * weight[c] + bias[c];
        }
    }
    return out;
}

}  // namespace morv::patchtst::ops
