// The kernel calls of one forward pass, by shape: every shape the kernels' tests
// check their two forms on, and every shape the kernel benchmark times.
#pragma once

#include <array>
#include <cstddef>

#include "dims.hpp"
#include "layout.hpp"

namespace morv::patchtst {

// A dense layer over `rows` rows (a template argument of the kernels' tests).
struct DenseCall {
    std::size_t rows;
    DenseShape shape;
};

inline constexpr std::array DENSE_CALLS{
    DenseCall{N_TOKENS, PATCH_DENSE},  // the patch embedding; q, k, v and output projections alike
    DenseCall{N_TOKENS, FF1_DENSE},
    DenseCall{N_TOKENS, FF2_DENSE},
    DenseCall{N_VARS, HEAD_DENSE},
};
static_assert(PATCH_DENSE.in == ATTN_DENSE.in && PATCH_DENSE.out == ATTN_DENSE.out);

// A batched attention product: [pairs][42][k] by [pairs][k][n].
struct HeadsCall {
    std::size_t k;
    std::size_t n;
    const char* name;
};

inline constexpr std::array HEADS_CALLS{
    HeadsCall{HEAD_DIM, N_PATCHES, "scores"},
    HeadsCall{N_PATCHES, HEAD_DIM, "context"},
};

}  // namespace morv::patchtst
