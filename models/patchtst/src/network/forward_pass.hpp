// The forecast of one window: 2352 values [336][7] in, a new vector of 672 values
// [96][7] out. Instance normalisation, patching and patch embedding; three encoder
// layers with residual attention scores and batch normalisation; flatten head and
// de-normalisation. Every step writes a new buffer that lives until the call
// returns. Kernels decides how the heavy arithmetic is coded; derived is the
// network's derived parameter table, read in place. Probe sees
// every step's buffer as it is kept (the programs' probe does nothing).
#pragma once

#include <array>
#include <cstddef>
#include <source_location>
#include <span>
#include <string_view>
#include <type_traits>

#include "dims.hpp"
#include "layout.hpp"
#include "step_names.hpp"
#include "steps.hpp"
#include "support/check.hpp"
#include "support/float_vector.hpp"

namespace morv::patchtst {

// Another probe needs a kept of this form. The values it is shown last only until forward_pass
// returns, so it must copy what it wants to keep.
struct NoProbe {
    void kept(std::string_view /*step*/, std::span<const float> /*values*/) {}
};

// Holds every buffer of one forward call until the call returns.
template <class Probe>
class Buffers {
public:
    explicit Buffers(Probe& probe) : probe_(probe) {}

    // The span is taken from the slot after the move, not from the parameter. It stays valid for
    // the whole pass because a slot is filled once and the array never grows.
    std::span<const float> keep(std::string_view step, FloatVector v) {
        MORV_CHECK(used_ < slots_.size());
        slots_[used_] = std::move(v);
        const std::span<const float> values = slots_[used_++].span();
        probe_.kept(step, values);
        return values;
    }

private:
    Probe& probe_;
    // A pass keeps 91 buffers: 13 before the layers, 23 in the first layer, 24 in each later one
    // (the summed scores) and 7 after. One more step per layer makes 94 and still fits; two make
    // 97 and fail the check in keep.
    std::array<FloatVector, 96> slots_;
    std::size_t used_ = 0;
};

template <class Kernels, class Probe = NoProbe>
FloatVector forward_pass(Table derived, std::span<const float> window, Probe&& probe = Probe{}) {
    using namespace steps;
    const float* const params = derived.data();
    Buffers<std::remove_reference_t<Probe>> kept(probe);
    const auto keep = [&kept](std::string_view step, FloatVector v) { return kept.keep(step, std::move(v)); };
    // [294][16] tokens <-> [7][16][42], the layout of the normalisation and the head.
    // Their reports name the line that asked for the rearrangement.
    using Where = std::source_location;
    const auto to_channels = [](Values x, Where where = Where::current()) {
        return transpose_blocks<N_VARS, N_PATCHES, D_MODEL>(x, where);
    };
    const auto to_tokens = [](Values x, Where where = Where::current()) {
        return transpose_blocks<N_VARS, D_MODEL, N_PATCHES>(x, where);
    };

    // Instance normalisation, per variable.
    const Values by_var = keep(step_name::WINDOW_BY_VARIABLE, transpose<SEQ_LEN, N_VARS>(window));  // [7][336]
    const Values x = keep(step_name::WINDOW_BY_TIME, transpose<N_VARS, SEQ_LEN>(by_var));           // [336][7]
    const Values mean = keep(step_name::MEAN, steps::mean(x));                                      // [7]
    const Values std = keep(step_name::STD, std_dev(x, mean));                                      // [7]
    const Values centred = keep(step_name::CENTRED, per_variable(x, mean, sub));                    // [336][7]
    const Values normed = keep(step_name::NORMALISED, per_variable(centred, std, div));             // [336][7]

    // Patching.
    const Values series = keep(step_name::SERIES, transpose<SEQ_LEN, N_VARS>(normed));  // [7][336]
    const Values padded = keep(step_name::PADDED, pad_end(series));                     // [7][344]
    const Values patches = keep(step_name::PATCHES, unfold(padded));                    // [7][42][16]
    const Values patches_t =
        keep(step_name::PATCHES_TRANSPOSED, transpose_blocks<N_VARS, N_PATCHES, PATCH_LEN>(patches));
    const Values patch_rows = keep(step_name::PATCH_ROWS, transpose_blocks<N_VARS, PATCH_LEN, N_PATCHES>(patches_t));

    // Patch embedding: [294][16].
    const Values embedded = keep(step_name::PATCH_PROJECTION,
                                 Kernels::template dense<N_TOKENS, PATCH_DENSE>(patch_rows, params + table::PATCH));
    Values tokens = keep(step_name::TOKENS, add_positions(embedded, params + table::POS_TABLE));

    // Encoder layers; each hands its pre-softmax scores to the next.
    Values prev_scores;
    for (std::size_t l = 0; l < N_LAYERS; ++l) {
        const float* layer = params + table::layer(l);
        const Values q_rows =
            keep(step_name::Q, Kernels::template dense<N_TOKENS, ATTN_DENSE>(tokens, layer + table::Q));
        const Values q = keep(step_name::Q_HEADS, split_heads(q_rows));  // [28][42][4]
        const Values k_rows =
            keep(step_name::K, Kernels::template dense<N_TOKENS, ATTN_DENSE>(tokens, layer + table::K));
        const Values k_t = keep(step_name::K_HEADS, split_heads_transposed(k_rows));  // [28][4][42]
        const Values v_rows =
            keep(step_name::V, Kernels::template dense<N_TOKENS, ATTN_DENSE>(tokens, layer + table::V));
        const Values v = keep(step_name::V_HEADS, split_heads(v_rows));  // [28][42][4]
        const Values raw =
            keep(step_name::RAW_SCORES, Kernels::matmul_heads(q, k_t, HEAD_DIM, N_PATCHES));  // [28][42][42]
        Values scores = keep(step_name::SCALED_SCORES, scale(raw, ATTN_SCALE));
        if (l > 0) {
            scores = keep(step_name::SUMMED_SCORES, elementwise(scores, prev_scores, add));
        }
        const Values weights = keep(step_name::ATTENTION_WEIGHTS, Kernels::softmax_rows(scores));
        const Values heads = keep(step_name::HEAD_OUTPUTS, Kernels::matmul_heads(weights, v, N_PATCHES, HEAD_DIM));
        const Values merged = keep(step_name::MERGED_HEADS, merge_heads(heads));  // [294][16]
        const Values attended = keep(step_name::OUTPUT_PROJECTION,
                                     Kernels::template dense<N_TOKENS, ATTN_DENSE>(merged, layer + table::PROJ));
        const Values sum1 = keep(step_name::RESIDUAL_1, elementwise(tokens, attended, add));
        const Values sum1_c = keep(step_name::RESIDUAL_1_BY_CHANNEL, to_channels(sum1));
        const Values norm1 = keep(step_name::NORM_1, Kernels::batch_norm(sum1_c, layer + table::NORM1));
        const Values n1 = keep(step_name::NORM_1_BY_TOKEN, to_tokens(norm1));  // [294][16]
        const Values hidden =
            keep(step_name::FEED_FORWARD_1, Kernels::template dense<N_TOKENS, FF1_DENSE>(n1, layer + table::FF1));
        const Values activated = keep(step_name::GELU, gelu(hidden));  // [294][128]
        const Values fed = keep(step_name::FEED_FORWARD_2,
                                Kernels::template dense<N_TOKENS, FF2_DENSE>(activated, layer + table::FF2));
        const Values sum2 = keep(step_name::RESIDUAL_2, elementwise(n1, fed, add));
        const Values sum2_c = keep(step_name::RESIDUAL_2_BY_CHANNEL, to_channels(sum2));
        const Values norm2 = keep(step_name::NORM_2, Kernels::batch_norm(sum2_c, layer + table::NORM2));
        tokens = keep(step_name::NORM_2_BY_TOKEN, to_tokens(norm2));
        prev_scores = scores;
    }

    // Flatten head, shared by the variables, and de-normalisation.
    const Values flat = keep(step_name::FLATTENED, to_channels(tokens));  // [7][672]
    const Values head = keep(step_name::HEAD, Kernels::template dense<N_VARS, HEAD_DENSE>(flat, params + table::HEAD));
    const Values z = keep(step_name::HEAD_BY_TIME, transpose<N_VARS, PRED_LEN>(head));  // [96][7]
    const Values scaled = keep(step_name::TIMES_STD, per_variable(z, std, mul));
    const Values level = keep(step_name::PLUS_MEAN, per_variable(scaled, mean, add));
    const Values by_var_out = keep(step_name::FORECAST_BY_VARIABLE, transpose<PRED_LEN, N_VARS>(level));  // [7][96]
    const Values out = keep(step_name::FORECAST_BY_TIME, transpose<N_VARS, PRED_LEN>(by_var_out));        // [96][7]
    return FloatVector::copy_of(out);
}

}  // namespace morv::patchtst
