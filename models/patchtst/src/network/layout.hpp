// Where each tensor of a parameter set lies: in the canonical block (the trained
// values as they enter the build) and in the derived tables that the forward
// passes read in place.
#pragma once

#include <cstddef>
#include <span>

#include "dims.hpp"

namespace morv::patchtst {

// A dense layer in -> out: weight [out][in] and bias [out].
struct DenseShape {
    std::size_t in;
    std::size_t out;
    [[nodiscard]] constexpr std::size_t size() const { return in * out + out; }
};

inline constexpr DenseShape PATCH_DENSE{PATCH_LEN, D_MODEL};
inline constexpr DenseShape ATTN_DENSE{D_MODEL, D_MODEL};  // q, k, v and output projections
inline constexpr DenseShape FF1_DENSE{D_MODEL, D_FF};
inline constexpr DenseShape FF2_DENSE{D_FF, D_MODEL};
inline constexpr DenseShape HEAD_DENSE{FLAT_LEN, PRED_LEN};

// Canonical block, offsets in values.
namespace canonical {
inline constexpr std::size_t POS_TABLE = 0;
inline constexpr std::size_t PATCH_WEIGHT = 672;
inline constexpr std::size_t PATCH_BIAS = 928;
inline constexpr std::size_t LAYER_BASE = 944;
inline constexpr std::size_t LAYER_LEN = 5393;
// Within a layer.
inline constexpr std::size_t Q_WEIGHT = 0;
inline constexpr std::size_t K_WEIGHT = 272;
inline constexpr std::size_t V_WEIGHT = 544;
inline constexpr std::size_t ATTN_SCALE_AT = 816;
inline constexpr std::size_t PROJ_WEIGHT = 817;
inline constexpr std::size_t NORM1 = 1089;  // weight, bias
inline constexpr std::size_t FF1_WEIGHT = 1121;
inline constexpr std::size_t FF2_WEIGHT = 3297;
inline constexpr std::size_t NORM2 = 5361;  // weight, bias
// After the layers.
inline constexpr std::size_t HEAD_WEIGHT = 17123;
inline constexpr std::size_t HEAD_BIAS = 81635;
inline constexpr std::size_t STATS_BASE = 81731;  // per layer: norm1 mean, var, norm2 mean, var
inline constexpr std::size_t STATS_LEN = 64;

constexpr std::size_t layer(std::size_t l) { return LAYER_BASE + LAYER_LEN * l; }
constexpr std::size_t stats(std::size_t l) { return STATS_BASE + STATS_LEN * l; }
static_assert(stats(N_LAYERS) == PARAM_COUNT);
static_assert(layer(N_LAYERS) == HEAD_WEIGHT);
}  // namespace canonical

// A derived table, as a forward pass reads it.
using Table = std::span<const float, TABLE_LEN>;

// Derived tables: one frame for both kinds. A dense layer occupies DenseShape::size()
// values at its offset: loop form weight [out][in] then bias; unrolled form bias
// then weight transposed to [in][out]. A normalisation is weight, bias, mean, var.
namespace table {
inline constexpr std::size_t PATCH = 0;
inline constexpr std::size_t LAYER_BASE = 272;
inline constexpr std::size_t LAYER_LEN = 5456;
// Within a layer.
inline constexpr std::size_t Q = 0;
inline constexpr std::size_t K = 272;
inline constexpr std::size_t V = 544;
inline constexpr std::size_t PROJ = 816;
inline constexpr std::size_t NORM1 = 1088;
inline constexpr std::size_t FF1 = 1152;
inline constexpr std::size_t FF2 = 3328;
inline constexpr std::size_t NORM2 = 5392;
inline constexpr std::size_t NORM_LEN = 4 * D_MODEL;
// After the layers.
inline constexpr std::size_t HEAD = 16640;
inline constexpr std::size_t POS_TABLE = 81248;

constexpr std::size_t layer(std::size_t l) { return LAYER_BASE + LAYER_LEN * l; }
static_assert(layer(N_LAYERS) == HEAD);
static_assert(HEAD + HEAD_DENSE.size() == POS_TABLE);
static_assert(POS_TABLE + N_PATCHES * D_MODEL == TABLE_LEN);
static_assert(NORM2 + NORM_LEN == LAYER_LEN);
}  // namespace table

}  // namespace morv::patchtst
