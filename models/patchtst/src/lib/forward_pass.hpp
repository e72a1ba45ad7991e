// The forecast of one window: 2352 values [336][7] in, a new vector of 672 values
// [96][7] out. Instance normalisation, patching and patch embedding; three encoder
// layers with residual attention scores and batch normalisation; flatten head and
// de-normalisation. Every step writes a new buffer that lives until the call
// returns. Kernels decides how the heavy arithmetic is coded; TABLE is the
// dataset's derived parameter table, bound when the program is built.
#pragma once

#include <math.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <span>

#include "models/patchtst/params/layout.hpp"
#include "models/patchtst/src/lib/dims.hpp"
#include "support/fatal.hpp"
#include "support/float_vector.hpp"

namespace morv::patchtst {

namespace steps {

using Values = std::span<const float>;

// Holds every buffer of one forward call until the call returns.
class Buffers {
public:
    // Moves a buffer into the next slot and returns a view that stays valid because a slot is
    // filled once and never reused. forward_pass fills 91 of the 96 slots: 13 before the encoder,
    // 23 in layer 0, 24 in each of the two later layers (one more for the score sum) and 7 after.
    // A fourth layer would need 115 and fail the check.
    Values keep(FloatVector v) {
        check(used_ < slots_.size(), "used < slots.len()");
        slots_[used_] = std::move(v);
        return slots_[used_++].span();
    }

private:
    std::array<FloatVector, 96> slots_;
    std::size_t used_ = 0;
};

// out[i] = f(i) for a buffer of len values.
template <class F>
FloatVector build(std::size_t len, F f) {
    // The buffer starts uninitialised, so f must yield a value for every index and must not read
    // the output.
    FloatVector out = FloatVector::uninitialized(len);
    for (std::size_t i = 0; i < len; ++i) {
        out[i] = f(i);
    }
    return out;
}

// [BLOCKS][ROWS][COLS] -> [BLOCKS][COLS][ROWS]
template <std::size_t BLOCKS, std::size_t ROWS, std::size_t COLS>
FloatVector transpose_blocks(Values x) {
    FloatVector out = FloatVector::uninitialized(BLOCKS * ROWS * COLS);
    float* o = out.data();
    for (std::size_t b = 0; b < BLOCKS; ++b) {
        // Columns run outside rows so that the output is written front to back. With ROWS 42 and
        // COLS 16, output 1 is row 1 of column 0, read from x[16].
        for (std::size_t c = 0; c < COLS; ++c) {
            for (std::size_t r = 0; r < ROWS; ++r) {
                *o++ = at(x, (b * ROWS + r) * COLS + c);
            }
        }
    }
    return out;
}

// [ROWS][COLS] -> [COLS][ROWS]
template <std::size_t ROWS, std::size_t COLS>
FloatVector transpose(Values x) {
    return transpose_blocks<1, ROWS, COLS>(x);
}

template <class Op>
FloatVector elementwise(Values a, Values b, Op op) {
    check(a.size() == b.size(), "a.len() == b.len()");
    return build(a.size(), [&](std::size_t i) { return op(a[i], b[i]); });
}

// Per-variable statistics of a time-major [336][7] window.
inline FloatVector mean(Values x) {
    return build(N_VARS, [&](std::size_t c) {
        float sum = 0.0f;
        // Values are added in time order; float addition is not associative, so another order can
        // change the last bits of the forecast.
        for (std::size_t t = 0; t < SEQ_LEN; ++t) {
            sum = sum + at(x, t * N_VARS + c);
        }
        return sum / static_cast<float>(SEQ_LEN);
    });
}

inline FloatVector std_dev(Values x, Values mean) {
    return build(N_VARS, [&](std::size_t c) {
        const float m = at(mean, c);
        float sum = 0.0f;
        for (std::size_t t = 0; t < SEQ_LEN; ++t) {
            const float d = at(x, t * N_VARS + c) - m;
            sum = sum + d * d;
        }
        // The squared sum is divided by 336, not 335. EPS goes in under the root: if every
        // deviation is 0 the result is sqrtf(EPS).
        return sqrtf(sum / static_cast<float>(SEQ_LEN) + EPS);
    });
}

// x [rows][7] combined with the value of its variable in per_var [7].
template <class Op>
FloatVector per_variable(Values x, Values per_var, Op op) {
    // Relies on the variable being the last axis, so it serves both 336 and 96 rows: i = 15 is row
    // 2, variable 1.
    return build(x.size(), [&](std::size_t i) { return op(x[i], at(per_var, i % N_VARS)); });
}

// [7][336] -> [7][344], the last value repeated STRIDE times.
inline FloatVector pad_end(Values s) {
    return build(N_VARS * PADDED_LEN, [&](std::size_t i) {
        const std::size_t c = i / PADDED_LEN, j = i % PADDED_LEN;
        // Positions 336 to 343 are clamped to 335, the last real value. Index 344 starts variable
        // 1 and reads s[336].
        return at(s, c * SEQ_LEN + std::min(j, SEQ_LEN - 1));
    });
}

// [7][344] -> [7][42][16], patch p holding positions 8p to 8p + 15.
inline FloatVector unfold(Values padded) {
    return build(N_VARS * N_PATCHES * PATCH_LEN, [&](std::size_t i) {
        const std::size_t c = i / (N_PATCHES * PATCH_LEN), p = i / PATCH_LEN % N_PATCHES, k = i % PATCH_LEN;
        // Neighbouring patches overlap by 8 values. The last one, p = 41, covers positions 328 to
        // 343 and so ends exactly at the padded length.
        return at(padded, c * PADDED_LEN + p * STRIDE + k);
    });
}

// The same positional row is added to every variable's patch p.
inline FloatVector add_positions(Values e, const float* pos_table) {
    return build(N_TOKENS * D_MODEL, [&](std::size_t i) {
        // The remainder drops the variable: token 43 is patch 1 of variable 1 and takes positional
        // row 1. The table must hold 42 * 16 values from pos_table on.
        const std::size_t p = i / D_MODEL % N_PATCHES, j = i % D_MODEL;
        return at(e, i) + pos_table[p * D_MODEL + j];
    });
}

// [294][16] -> [7][4][42][4]: head h owns columns 4h to 4h + 3.
inline FloatVector split_heads(Values x) {
    return build(N_TOKENS * D_MODEL, [&](std::size_t i) {
        // Indices are peeled from the output position: i = 172 gives c = 0, h = 1, p = 1, d = 0
        // and reads x[20], token 1, column 4.
        const std::size_t c = i / (N_HEADS * N_PATCHES * HEAD_DIM), h = i / (N_PATCHES * HEAD_DIM) % N_HEADS;
        const std::size_t p = i / HEAD_DIM % N_PATCHES, d = i % HEAD_DIM;
        return at(x, (c * N_PATCHES + p) * D_MODEL + h * HEAD_DIM + d);
    });
}

// [294][16] -> [7][4][4][42]: each head's keys transposed.
inline FloatVector split_heads_transposed(Values x) {
    return build(N_TOKENS * D_MODEL, [&](std::size_t i) {
        const std::size_t c = i / (N_HEADS * HEAD_DIM * N_PATCHES), h = i / (HEAD_DIM * N_PATCHES) % N_HEADS;
        // Here the patch varies fastest, unlike in split_heads: i = 43 gives d = 1, p = 1 and
        // reads x[17].
        const std::size_t d = i / N_PATCHES % HEAD_DIM, p = i % N_PATCHES;
        return at(x, (c * N_PATCHES + p) * D_MODEL + h * HEAD_DIM + d);
    });
}

// [28][42][4] -> [294][16]
inline FloatVector merge_heads(Values o) {
    return build(N_TOKENS * D_MODEL, [&](std::size_t i) {
        const std::size_t c = i / (N_PATCHES * D_MODEL), p = i / D_MODEL % N_PATCHES;
        // Inverse of split_heads: i = 20 is token 1, head 1, d = 0 and reads o[172], the place
        // where split_heads put x[20].
        const std::size_t h = i % D_MODEL / HEAD_DIM, d = i % HEAD_DIM;
        return at(o, ((c * N_HEADS + h) * N_PATCHES + p) * HEAD_DIM + d);
    });
}

inline FloatVector scale(Values x, float factor) {
    return build(x.size(), [&](std::size_t i) { return x[i] * factor; });
}

// Exact GELU: (x * 0.5) * (erff(x * 0.70710677) + 1).
inline FloatVector gelu(Values x) {
    // For large positive x erff reaches 1 and the result is x; for large negative x it reaches -1
    // and the result is zero.
    return build(x.size(), [&](std::size_t i) {
        const float half = x[i] * 0.5f;
        const float t = x[i] * 0.70710677f;
        return half * (erff(t) + 1.0f);
    });
}

inline constexpr std::plus<float> add;
inline constexpr std::minus<float> sub;
inline constexpr std::multiplies<float> mul;
inline constexpr std::divides<float> div;

}  // namespace steps

// TABLE must be in the form that Kernels reads, because the offsets from `table` are applied to a
// bare pointer with no check of the form. Data alternates between token rows, used by the dense
// layers and attention, and channel rows, used by batch normalisation and the head. The statistics
// taken at the start are needed again at the end.
template <class Kernels, const float* TABLE>
FloatVector forward_pass(std::span<const float> window) {
    using namespace steps;
    Buffers kept;
    const auto keep = [&kept](FloatVector v) { return kept.keep(std::move(v)); };
    // [294][16] tokens <-> [7][16][42], the layout of the normalisation and the head.
    const auto to_channels = [](Values x) { return transpose_blocks<N_VARS, N_PATCHES, D_MODEL>(x); };
    const auto to_tokens = [](Values x) { return transpose_blocks<N_VARS, D_MODEL, N_PATCHES>(x); };

    // Instance normalisation, per variable.
    const Values by_var = keep(transpose<SEQ_LEN, N_VARS>(window));      // [7][336]
    // The two transposes cancel, so x holds the window's values in their original order.
    const Values x = keep(transpose<N_VARS, SEQ_LEN>(by_var));           // [336][7]
    // The qualifier is needed: the variable `mean` is already in scope in its own initialiser and
    // hides the function.
    const Values mean = keep(steps::mean(x));                             // [7]
    const Values std = keep(std_dev(x, mean));                            // [7]
    const Values centred = keep(per_variable(x, mean, sub));              // [336][7]
    const Values normed = keep(per_variable(centred, std, div));          // [336][7]

    // Patching.
    const Values series = keep(transpose<SEQ_LEN, N_VARS>(normed));       // [7][336]
    const Values padded = keep(pad_end(series));                          // [7][344]
    const Values patches = keep(unfold(padded));                          // [7][42][16]
    const Values patches_t = keep(transpose_blocks<N_VARS, N_PATCHES, PATCH_LEN>(patches));  // [7][16][42]
    const Values patch_rows = keep(transpose_blocks<N_VARS, PATCH_LEN, N_PATCHES>(patches_t));  // [294][16]

    // Patch embedding.
    const Values embedded = keep(Kernels::template dense<N_TOKENS, PATCH_DENSE>(patch_rows, TABLE + table::PATCH));
    Values tokens = keep(add_positions(embedded, TABLE + table::POS_TABLE));  // [294][16]

    // Encoder layers; each hands its pre-softmax scores to the next.
    Values prev_scores;
    for (std::size_t l = 0; l < N_LAYERS; ++l) {
        const float* layer = TABLE + table::layer(l);
        const auto dense16 = [&](Values in, std::size_t at) {
            return keep(Kernels::template dense<N_TOKENS, ATTN_DENSE>(in, layer + at));
        };
        const Values q = keep(split_heads(dense16(tokens, table::Q)));               // [28][42][4]
        const Values k_t = keep(split_heads_transposed(dense16(tokens, table::K)));  // [28][4][42]
        const Values v = keep(split_heads(dense16(tokens, table::V)));               // [28][42][4]
        const Values raw = keep(Kernels::matmul_heads(q, k_t, HEAD_DIM, N_PATCHES));  // [28][42][42]
        // The factor is a constant because derived tables leave the scales out; block_fault
        // refuses a block that stores any other scale than 0.5.
        Values scores = keep(scale(raw, ATTN_SCALE));
        // Layer 0 has no predecessor: prev_scores is still empty, and elementwise would fail its
        // length check.
        if (l > 0) {
            scores = keep(elementwise(scores, prev_scores, add));
        }
        const Values weights = keep(Kernels::softmax_rows(scores));
        // The shared dimension is now the 42 patches: [42][42] weights times [42][4] values, where
        // the scores used 4 as the shared dimension.
        const Values heads = keep(Kernels::matmul_heads(weights, v, N_PATCHES, HEAD_DIM));  // [28][42][4]
        const Values merged = keep(merge_heads(heads));                                     // [294][16]
        const Values attended = dense16(merged, table::PROJ);
        const Values sum1 = keep(elementwise(tokens, attended, add));
        // Batch normalisation takes [7][16][42], so the sum is turned to channels first and back
        // to tokens afterwards.
        const Values norm1 = keep(Kernels::batch_norm(keep(to_channels(sum1)), layer + table::NORM1));
        const Values n1 = keep(to_tokens(norm1));                                           // [294][16]
        const Values hidden = keep(Kernels::template dense<N_TOKENS, FF1_DENSE>(n1, layer + table::FF1));
        const Values activated = keep(gelu(hidden));                                        // [294][128]
        const Values fed = keep(Kernels::template dense<N_TOKENS, FF2_DENSE>(activated, layer + table::FF2));
        // The second residual starts from n1, the normalised attention output, not from the
        // layer's input tokens.
        const Values sum2 = keep(elementwise(n1, fed, add));
        const Values norm2 = keep(Kernels::batch_norm(keep(to_channels(sum2)), layer + table::NORM2));
        tokens = keep(to_tokens(norm2));
        // These scores already include the earlier layers' scores, so layer 2 applies softmax to
        // the sum of all three.
        prev_scores = scores;
    }

    // Flatten head, shared by the variables, and de-normalisation.
    const Values flat = keep(to_channels(tokens));                                      // [7][672]
    // Each row is one variable in channel order, feature j of patch p at j * 42 + p; the head's
    // weights depend on that order.
    const Values head = keep(Kernels::template dense<N_VARS, HEAD_DENSE>(flat, TABLE + table::HEAD));  // [7][96]
    const Values z = keep(transpose<N_VARS, PRED_LEN>(head));                           // [96][7]
    // Undoes the normalisation in reverse: multiply by the deviation first, then add the mean.
    const Values scaled = keep(per_variable(z, std, mul));
    const Values level = keep(per_variable(scaled, mean, add));
    const Values by_var_out = keep(transpose<PRED_LEN, N_VARS>(level));                 // [7][96]
    const Values out = keep(transpose<N_VARS, PRED_LEN>(by_var_out));                   // [96][7]
    // `out` is a view into `kept`, which is destroyed on return, so the caller gets its own copy.
    return FloatVector::copy_of(out);
}

}  // namespace morv::patchtst
