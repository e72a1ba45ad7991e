// How morv-patchtst does a forward pass's heavy arithmetic: dense layers written
// out in the pass with constant sizes over bias-first, transposed blocks, and the
// vector kernels.
#pragma once

#include <cstddef>
#include <span>

#include "batch_norm.hpp"
#include "layout.hpp"
#include "matmul_heads.hpp"
#include "softmax_rows.hpp"
#include "unrolled_dense.hpp"

namespace morv::patchtst::ops {

struct UnrolledKernels {
    template <std::size_t ROWS, DenseShape S>
    [[gnu::always_inline]] static FloatVector dense(std::span<const float> x, const float* block) {
        return unrolled_dense<ROWS, S.in, S.out>(x, block);
    }
    static FloatVector matmul_heads(std::span<const float> a, std::span<const float> b, std::size_t k, std::size_t n) {
        return ops::matmul_heads(a, b, k, n);
    }
    static FloatVector softmax_rows(std::span<const float> x) { return ops::softmax_rows(x); }
    // A normalisation's four vectors lie together in the table: weight, bias, mean, var.
    static FloatVector batch_norm(std::span<const float> x, const float* norm) {
        return ops::batch_norm(x, Channels(norm, D_MODEL), Channels(norm + D_MODEL, D_MODEL),
                               Channels(norm + 2 * D_MODEL, D_MODEL), Channels(norm + 3 * D_MODEL, D_MODEL));
    }
};

}  // namespace morv::patchtst::ops
