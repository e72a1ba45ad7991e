// Dimensions of the forecast network.
#pragma once

#include <cstddef>

namespace morv::patchtst {

inline constexpr std::size_t SEQ_LEN = 336;
inline constexpr std::size_t N_VARS = 7;
inline constexpr std::size_t PRED_LEN = 96;
inline constexpr std::size_t INPUT = SEQ_LEN * N_VARS;    // 2352 floats per window
inline constexpr std::size_t OUTPUT = PRED_LEN * N_VARS;  // 672 floats per forecast
inline constexpr std::size_t PATCH_LEN = 16;
inline constexpr std::size_t STRIDE = 8;
inline constexpr std::size_t PADDED_LEN = SEQ_LEN + STRIDE;                      // 344
inline constexpr std::size_t N_PATCHES = (PADDED_LEN - PATCH_LEN) / STRIDE + 1;  // 42
inline constexpr std::size_t D_MODEL = 16;
inline constexpr std::size_t N_HEADS = 4;
inline constexpr std::size_t HEAD_DIM = D_MODEL / N_HEADS;  // 4
inline constexpr std::size_t D_FF = 128;
inline constexpr std::size_t N_LAYERS = 3;
inline constexpr std::size_t N_TOKENS = N_VARS * N_PATCHES;   // 294
inline constexpr std::size_t N_PAIRS = N_VARS * N_HEADS;      // 28 (variable, head) pairs
inline constexpr std::size_t FLAT_LEN = D_MODEL * N_PATCHES;  // 672 head inputs per variable
inline constexpr float EPS = 1e-5f;
inline constexpr float ATTN_SCALE = 0.5f;
// Values one forward pass holds at its peak: every step's buffer and the forecast.
inline constexpr std::size_t CHAIN_VALUES = 1'070'230;
inline constexpr std::size_t PARAM_COUNT = 81923;
inline constexpr std::size_t TABLE_LEN = 81920;

static_assert(N_PATCHES == 42 && N_TOKENS == 294 && FLAT_LEN == OUTPUT);

}  // namespace morv::patchtst
