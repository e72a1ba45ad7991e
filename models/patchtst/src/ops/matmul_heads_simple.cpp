#include <immintrin.h>

#include "models/patchtst/src/lib/dims.hpp"
#include "models/patchtst/src/ops/matmul_heads.hpp"

namespace morv::patchtst::ops {

FloatVector matmul_heads_simple(std::span<const float> a, std::span<const float> b, std::size_t k, std::size_t n) {
    FloatVector out = FloatVector::zeros(N_PAIRS * N_PATCHES * n);
    float* o = out.data();
    for (std::size_t p = 0; p < N_PAIRS; ++p) {
        for (std::size_t i = 0; i < N_PATCHES; ++i) {
            float* row = o + (p * N_PATCHES + i) * n;
            for (std::size_t m = 0; m < k; ++m) {
                const float av = at(a, (p * N_PATCHES + i) * k + m);
                const __m256 avv = _mm256_set1_ps(av);
                const std::size_t b_row = (p * k + m) * n;
                std::size_t j = 0;
                for (; j + 16 <= n && b_row + j + 16 <= b.size(); j += 16) {
                    const __m256 lo = _mm256_mul_ps(avv, _mm256_loadu_ps(b.data() + b_row + j));
                    const __m256 hi = _mm256_mul_ps(avv, _mm256_loadu_ps(b.data() + b_row + j + 8));
                    _mm256_storeu_ps(row + j, _mm256_add_ps(_mm256_loadu_ps(row + j), lo));
                    _mm256_storeu_ps(row + j + 8, _mm256_add_ps(_mm256_loadu_ps(row + j + 8), hi));
                }
                for (; j < n; ++j) {
                    row[j] = row[j] + av * at(b, b_row + j);
                }
            }
        }
    }
    return out;
}

}  // namespace morv::patchtst::ops
