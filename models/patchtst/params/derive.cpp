#include "derive.hpp"

#include <algorithm>
#include <cmath>

#include "layout.hpp"

namespace morv::patchtst {
namespace {

// Writes into its own table and only views the block, which must outlive it.
class Deriver {
public:
    Deriver(std::span<const float, PARAM_COUNT> block, TableForm form)
        : block_(block), form_(form), table_(TABLE_LEN) {}

    // weight [out][in] at `weight`, its bias right after it, as in the canonical block.
    void dense(std::size_t to, std::size_t weight, DenseShape s) {
        const float* w = block_.data() + weight;
        const float* b = w + s.in * s.out;
        float* dst = table_.data() + to;
        // This form keeps the block's order, so one copy takes the weights and the bias behind
        // them.
        if (form_ == TableForm::looped) {
            std::copy_n(w, s.in * s.out + s.out, dst);
            return;
        }
        // The other form puts the bias first and then the weights transposed, grouped by input.
        // With 2 inputs and 3 outputs, w[5] (output 2, input 1) goes to dst[3 + 3 + 2], the last
        // of 9 values.
        std::copy_n(b, s.out, dst);
        for (std::size_t j = 0; j < s.out; ++j) {
            for (std::size_t k = 0; k < s.in; ++k) {
                dst[s.out + k * s.out + j] = w[j * s.in + k];
            }
        }
    }

    void copy(std::size_t to, std::size_t from, std::size_t count) {
        std::copy_n(block_.data() + from, count, table_.data() + to);
    }

    // weight and bias lie together in the block; the running statistics elsewhere.
    void norm(std::size_t to, std::size_t weight_and_bias, std::size_t mean_and_var) {
        copy(to, weight_and_bias, 2 * D_MODEL);
        copy(to + 2 * D_MODEL, mean_and_var, 2 * D_MODEL);
    }

    // Moves the table out, so it has to be the last call.
    std::vector<float> take() { return std::move(table_); }

private:
    std::span<const float, PARAM_COUNT> block_;
    TableForm form_;
    std::vector<float> table_;
};

}  // namespace

std::optional<std::string> block_fault(std::span<const float> block) {
    // The size comes first because the later checks index the block at fixed offsets.
    if (block.size() != PARAM_COUNT) {
        return "a parameter block holds " + std::to_string(PARAM_COUNT) + " float32 values (" +
               std::to_string(PARAM_COUNT * sizeof(float)) + " bytes), this one " + std::to_string(block.size());
    }
    for (std::size_t i = 0; i < block.size(); ++i) {
        if (!std::isfinite(block[i])) {
            return "value " + std::to_string(i) + " is not finite";
        }
    }
    for (std::size_t l = 0; l < N_LAYERS; ++l) {
        if (block[canonical::layer(l) + canonical::ATTN_SCALE_AT] != ATTN_SCALE) {
            return "layer " + std::to_string(l) + " stores an attention scale other than 0.5";
        }
        for (const std::size_t var : {std::size_t{16}, std::size_t{48}}) {  // norm1, norm2 variances
            for (std::size_t c = 0; c < D_MODEL; ++c) {
                // Written as a negation so that a NaN would fail too.
                if (!(block[canonical::stats(l) + var + c] > 0.0f)) {
                    return "layer " + std::to_string(l) + " has a variance that is not positive";
                }
            }
        }
    }
    return std::nullopt;
}

std::vector<float> derive_table(std::span<const float, PARAM_COUNT> block, TableForm form) {
    Deriver d(block, form);
    d.dense(table::PATCH, canonical::PATCH_WEIGHT, PATCH_DENSE);
    for (std::size_t l = 0; l < N_LAYERS; ++l) {
        const std::size_t from = canonical::layer(l);
        const std::size_t to = table::layer(l);
        const std::size_t stats = canonical::stats(l);
        d.dense(to + table::Q, from + canonical::Q_WEIGHT, ATTN_DENSE);
        d.dense(to + table::K, from + canonical::K_WEIGHT, ATTN_DENSE);
        d.dense(to + table::V, from + canonical::V_WEIGHT, ATTN_DENSE);
        d.dense(to + table::PROJ, from + canonical::PROJ_WEIGHT, ATTN_DENSE);
        d.norm(to + table::NORM1, from + canonical::NORM1, stats);
        d.dense(to + table::FF1, from + canonical::FF1_WEIGHT, FF1_DENSE);
        d.dense(to + table::FF2, from + canonical::FF2_WEIGHT, FF2_DENSE);
        // The second norm's statistics follow the first's mean and variance, hence the step of 2 *
        // D_MODEL.
        d.norm(to + table::NORM2, from + canonical::NORM2, stats + 2 * D_MODEL);
    }
    d.dense(table::HEAD, canonical::HEAD_WEIGHT, HEAD_DENSE);
    d.copy(table::POS_TABLE, canonical::POS_TABLE, N_PATCHES * D_MODEL);
    return d.take();
}

}  // namespace morv::patchtst
