// The two ways a forward pass does its heavy arithmetic. Both read a dense layer's
// block at the same table offset; they differ in its arrangement and in the code.
#pragma once

#include <cstddef>
#include <span>

#include "models/patchtst/params/layout.hpp"
#include "models/patchtst/src/ops/batch_norm.hpp"
#include "models/patchtst/src/ops/linear.hpp"
#include "models/patchtst/src/ops/looped_kernels.hpp"
#include "models/patchtst/src/ops/matmul_heads.hpp"
#include "models/patchtst/src/ops/softmax_rows.hpp"
#include "models/patchtst/src/ops/unrolled_dense.hpp"

namespace morv::patchtst::ops {

// A normalisation's four vectors lie together in a table: weight, bias, mean, var.
inline Channels norm_part(const float* norm, std::size_t i) { return Channels(norm + i * D_MODEL, D_MODEL); }

// morv-patchtst: dense layers written out with constant sizes over bias-first,
// transposed blocks; the vector kernels.
struct UnrolledKernels {
    template <std::size_t ROWS, DenseShape S>
    static FloatVector dense(std::span<const float> x, const float* block) {
        return unrolled_dense<ROWS, S.in, S.out>(x, block);
    }
    static FloatVector matmul_heads(std::span<const float> a, std::span<const float> b, std::size_t k, std::size_t n) {
        return ops::matmul_heads(a, b, k, n);
    }
    static FloatVector softmax_rows(std::span<const float> x) { return ops::softmax_rows(x); }
    static FloatVector batch_norm(std::span<const float> x, const float* norm) {
        return ops::batch_norm(x, norm_part(norm, 0), norm_part(norm, 1), norm_part(norm, 2), norm_part(norm, 3));
    }
};

// morv-patchtst-looped: `linear` with sizes and slice lengths as arguments over
// [out][in] blocks; the fixed-length kernels.
struct LoopedKernels {
    template <std::size_t ROWS, DenseShape S>
    static FloatVector dense(std::span<const float> x, const float* block) {
        const std::span<const float> weight(block, S.in * S.out);
        const std::span<const float> bias(block + S.in * S.out, S.out);
        return linear(x, weight, bias, ROWS, S.in, S.out);
    }
    static FloatVector matmul_heads(std::span<const float> a, std::span<const float> b, std::size_t k, std::size_t n) {
        return looped::matmul_heads(a, fixed<looped::HEADS_LEN>(b), k, n);
    }
    static FloatVector softmax_rows(std::span<const float> x) {
        return looped::softmax_rows(fixed<looped::SCORES_LEN>(x));
    }
    static FloatVector batch_norm(std::span<const float> x, const float* norm) {
        return looped::batch_norm(fixed<looped::HEADS_LEN>(x), norm_part(norm, 0), norm_part(norm, 1),
                                  norm_part(norm, 2), norm_part(norm, 3));
    }

private:
    template <std::size_t N>
    static std::span<const float, N> fixed(std::span<const float> x) {
        check(x.size() == N, "x.len() == N");
        return x.first<N>();
    }
};

}  // namespace morv::patchtst::ops
