#include "models/patchtst/src/ops/batch_norm.hpp"

#include <immintrin.h>

namespace morv::patchtst::ops {

FloatVector batch_norm(std::span<const float> x, Channels weight, Channels bias, Channels mean, Channels var) {
    FloatVector inv = FloatVector::uninitialized(D_MODEL);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 eps = _mm256_set1_ps(EPS);
    for (std::size_t c = 0; c < D_MODEL; c += 8) {
        const __m256 root = _mm256_sqrt_ps(_mm256_add_ps(_mm256_loadu_ps(var.data() + c), eps));
        _mm256_storeu_ps(inv.data() + c, _mm256_div_ps(one, root));
    }

    FloatVector out = FloatVector::uninitialized(x.size());
    const auto channel = [](std::size_t i) { return static_cast<int>(i / N_PATCHES % D_MODEL); };
    std::size_t i = 0;
    for (; i + 8 <= x.size(); i += 8) {
        // Eight neighbours span at most two channels, since a channel's run is 42 long.
        const __m256i c = _mm256_setr_epi32(channel(i), channel(i + 1), channel(i + 2), channel(i + 3),
                                            channel(i + 4), channel(i + 5), channel(i + 6), channel(i + 7));
        const __m256 centred = _mm256_sub_ps(_mm256_loadu_ps(x.data() + i), _mm256_i32gather_ps(mean.data(), c, 4));
        const __m256 scaled = _mm256_mul_ps(centred, _mm256_i32gather_ps(inv.data(), c, 4));
        const __m256 weighted = _mm256_mul_ps(scaled, _mm256_i32gather_ps(weight.data(), c, 4));
        _mm256_storeu_ps(out.data() + i, _mm256_add_ps(weighted, _mm256_i32gather_ps(bias.data(), c, 4)));
    }
    for (; i < x.size(); ++i) {
        const std::size_t c = static_cast<std::size_t>(channel(i));
        out[i] = ((x[i] - mean[c]) * inv[c]) * weight[c] + bias[c];
    }
    return out;
}

}  // namespace morv::patchtst::ops
