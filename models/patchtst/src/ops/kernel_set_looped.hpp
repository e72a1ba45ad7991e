// How morv-patchtst-looped does a forward pass's heavy arithmetic: `linear` with
// sizes and slice lengths as arguments over [out][in] blocks, and the kernels on
// operands of fixed length (the batched product with every read of B checked).
#pragma once

#include <cstddef>
#include <span>

#include "batch_norm.hpp"
#include "layout.hpp"
#include "linear.hpp"
#include "matmul_heads.hpp"
#include "softmax_rows.hpp"
#include "support/check.hpp"

namespace morv::patchtst::ops {

struct LoopedKernels {
    static constexpr std::size_t HEADS_LEN = N_TOKENS * D_MODEL;                // 4704: [28][K][N], K * N = 168
    static constexpr std::size_t SCORES_LEN = N_PAIRS * N_PATCHES * N_PATCHES;  // 49,392

    template <std::size_t ROWS, DenseShape S>
    static FloatVector dense(std::span<const float> x, const float* block) {
        const std::span<const float> weight(block, S.in * S.out);
        const std::span<const float> bias(block + S.in * S.out, S.out);
        return linear(x, weight, bias, ROWS, S.in, S.out);
    }
    // Every B index is checked against 4704.
    static FloatVector matmul_heads(std::span<const float> a, std::span<const float> b, std::size_t k, std::size_t n) {
        return ops::matmul_heads(a, fixed<HEADS_LEN>(b), k, n);
    }
    static FloatVector softmax_rows(std::span<const float> x) { return ops::softmax_rows(fixed<SCORES_LEN>(x)); }
    static FloatVector batch_norm(std::span<const float> x, const float* norm) {
        return ops::batch_norm(fixed<HEADS_LEN>(x), Channels(norm, D_MODEL), Channels(norm + D_MODEL, D_MODEL),
                               Channels(norm + 2 * D_MODEL, D_MODEL), Channels(norm + 3 * D_MODEL, D_MODEL));
    }

private:
    template <std::size_t N>
    static std::span<const float, N> fixed(std::span<const float> x) {
        MORV_CHECK(x.size() == N);
        return x.first<N>();
    }
};

}  // namespace morv::patchtst::ops
