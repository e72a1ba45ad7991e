// The steps of the forward pass written in the pass itself: statistics,
// normalisation, patching, rearrangements, scaling, sums, GELU, de-normalisation.
// Each returns a new buffer. Sources are checked once per step against the
// longest read; a source too short is read again element by element, so that the
// report names the first index past its end in reading order. Every report names
// the step's call in the forward pass (`where`), not a line in here.
#pragma once

#include <immintrin.h>
#include <math.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <source_location>
#include <span>

#include "dims.hpp"
#include "support/check.hpp"
#include "support/fatal.hpp"
#include "support/float_vector.hpp"

namespace morv::patchtst::steps {

using Values = std::span<const float>;

// A buffer of len values written by fill(out, read), where read(i) is x[i]:
// unchecked when x holds at least `needed` values, bounds-checked otherwise, the
// report naming `where`.
template <class Fill>
FloatVector gather(Values x, std::size_t needed, std::size_t len, std::source_location where, Fill fill) {
    FloatVector out = FloatVector::uninitialized(len);
    if (x.size() >= needed) [[likely]] {
        fill(out.data(), [p = x.data()](std::size_t i) { return p[i]; });
    } else {
        fill(out.data(), [x, where](std::size_t i) { return at(x, i, where); });
    }
    return out;
}

// [BLOCKS][ROWS][COLS] -> [BLOCKS][COLS][ROWS]
template <std::size_t BLOCKS, std::size_t ROWS, std::size_t COLS>
FloatVector transpose_blocks(Values x, std::source_location where = std::source_location::current()) {
    constexpr std::size_t LEN = BLOCKS * ROWS * COLS;
    return gather(x, LEN, LEN, where, [](float* o, auto read) {
        for (std::size_t b = 0; b < BLOCKS; ++b) {
            for (std::size_t c = 0; c < COLS; ++c) {
                for (std::size_t r = 0; r < ROWS; ++r) {
                    *o++ = read((b * ROWS + r) * COLS + c);
                }
            }
        }
    });
}

// [ROWS][COLS] -> [COLS][ROWS]
template <std::size_t ROWS, std::size_t COLS>
FloatVector transpose(Values x, std::source_location where = std::source_location::current()) {
    return transpose_blocks<1, ROWS, COLS>(x, where);
}

// out[i] = op(a[i], b[i]), eight values per step.
template <class Op>
FloatVector elementwise(Values a, Values b, Op op, std::source_location where = std::source_location::current()) {
    MORV_CHECK(a.size() == b.size(), where);
    FloatVector out = FloatVector::uninitialized(a.size());
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
        _mm256_storeu_ps(out.data() + i, op(_mm256_loadu_ps(a.data() + i), _mm256_loadu_ps(b.data() + i)));
    }
    for (; i < a.size(); ++i) {
        out[i] = _mm_cvtss_f32(op(_mm_set_ss(a[i]), _mm_set_ss(b[i])));
    }
    return out;
}

inline constexpr auto add = [](auto a, auto b) {
    if constexpr (sizeof(a) == 32) {
        return _mm256_add_ps(a, b);
    } else {
        return _mm_add_ss(a, b);
    }
};
inline constexpr auto sub = [](auto a, auto b) {
    if constexpr (sizeof(a) == 32) {
        return _mm256_sub_ps(a, b);
    } else {
        return _mm_sub_ss(a, b);
    }
};
inline constexpr auto mul = [](auto a, auto b) {
    if constexpr (sizeof(a) == 32) {
        return _mm256_mul_ps(a, b);
    } else {
        return _mm_mul_ss(a, b);
    }
};
inline constexpr auto div = [](auto a, auto b) {
    if constexpr (sizeof(a) == 32) {
        return _mm256_div_ps(a, b);
    } else {
        return _mm_div_ss(a, b);
    }
};

inline FloatVector scale(Values x, float factor) {
    FloatVector out = FloatVector::uninitialized(x.size());
    const __m256 f = _mm256_set1_ps(factor);
    std::size_t i = 0;
    for (; i + 8 <= x.size(); i += 8) {
        _mm256_storeu_ps(out.data() + i, _mm256_mul_ps(_mm256_loadu_ps(x.data() + i), f));
    }
    for (; i < x.size(); ++i) {
        out[i] = x[i] * factor;
    }
    return out;
}

// Per-variable statistics of a time-major [336][7] window: one running sum per
// variable in ascending t, the seven sums side by side in the lanes of a vector.
inline FloatVector mean(Values x, std::source_location where = std::source_location::current()) {
    return gather(x, INPUT, N_VARS, where, [](float* out, auto read) {
        std::array<float, N_VARS> sum{};
        for (std::size_t t = 0; t < SEQ_LEN; ++t) {
            for (std::size_t c = 0; c < N_VARS; ++c) {
                sum[c] = sum[c] + read(t * N_VARS + c);
            }
        }
        for (std::size_t c = 0; c < N_VARS; ++c) {
            out[c] = sum[c] / static_cast<float>(SEQ_LEN);
        }
    });
}

inline FloatVector std_dev(Values x, Values mean, std::source_location where = std::source_location::current()) {
    MORV_CHECK(mean.size() >= N_VARS, where);
    return gather(x, INPUT, N_VARS, where, [&mean](float* out, auto read) {
        std::array<float, N_VARS> sum{};
        for (std::size_t t = 0; t < SEQ_LEN; ++t) {
            for (std::size_t c = 0; c < N_VARS; ++c) {
                const float d = read(t * N_VARS + c) - mean[c];
                sum[c] = sum[c] + d * d;
            }
        }
        for (std::size_t c = 0; c < N_VARS; ++c) {
            out[c] = sqrtf(sum[c] / static_cast<float>(SEQ_LEN) + EPS);
        }
    });
}

// x [rows][7] combined with the value of its variable in per_var [7]. Seven
// vectors of 8 cover 56 values, where the variables' pattern repeats.
template <class Op>
FloatVector per_variable(Values x, Values per_var, Op op,
                         std::source_location where = std::source_location::current()) {
    constexpr std::size_t PERIOD = 8 * N_VARS;
    MORV_CHECK(per_var.size() >= N_VARS, where);
    MORV_CHECK(x.size() % PERIOD == 0, where);
    __m256 pattern[N_VARS];
    for (std::size_t k = 0; k < N_VARS; ++k) {
        alignas(32) float lanes[8];
        for (std::size_t l = 0; l < 8; ++l) {
            lanes[l] = per_var[(8 * k + l) % N_VARS];
        }
        pattern[k] = _mm256_load_ps(lanes);
    }
    FloatVector out = FloatVector::uninitialized(x.size());
    for (std::size_t i = 0; i < x.size(); i += PERIOD) {
        for (std::size_t k = 0; k < N_VARS; ++k) {
            _mm256_storeu_ps(out.data() + i + 8 * k, op(_mm256_loadu_ps(x.data() + i + 8 * k), pattern[k]));
        }
    }
    return out;
}

// [7][336] -> [7][344], the last value repeated STRIDE times.
inline FloatVector pad_end(Values s, std::source_location where = std::source_location::current()) {
    return gather(s, N_VARS * SEQ_LEN, N_VARS * PADDED_LEN, where, [](float* o, auto read) {
        for (std::size_t c = 0; c < N_VARS; ++c) {
            for (std::size_t j = 0; j < PADDED_LEN; ++j) {
                *o++ = read(c * SEQ_LEN + std::min(j, SEQ_LEN - 1));
            }
        }
    });
}

// [7][344] -> [7][42][16], patch p holding positions 8p to 8p + 15.
inline FloatVector unfold(Values padded, std::source_location where = std::source_location::current()) {
    return gather(padded, N_VARS * PADDED_LEN, N_VARS * N_PATCHES * PATCH_LEN, where, [](float* o, auto read) {
        for (std::size_t c = 0; c < N_VARS; ++c) {
            for (std::size_t p = 0; p < N_PATCHES; ++p) {
                for (std::size_t k = 0; k < PATCH_LEN; ++k) {
                    *o++ = read(c * PADDED_LEN + p * STRIDE + k);
                }
            }
        }
    });
}

// The same positional row is added to every variable's patch p.
inline FloatVector add_positions(Values e, const float* pos_table,
                                 std::source_location where = std::source_location::current()) {
    constexpr std::size_t ROWS = N_PATCHES * D_MODEL;
    return gather(e, N_TOKENS * D_MODEL, N_TOKENS * D_MODEL, where, [pos_table](float* o, auto read) {
        for (std::size_t c = 0; c < N_VARS; ++c) {
            for (std::size_t i = 0; i < ROWS; ++i) {
                *o++ = read(c * ROWS + i) + pos_table[i];
            }
        }
    });
}

// [294][16] -> [7][4][42][4]: head h owns columns 4h to 4h + 3.
inline FloatVector split_heads(Values x, std::source_location where = std::source_location::current()) {
    return gather(x, N_TOKENS * D_MODEL, N_TOKENS * D_MODEL, where, [](float* o, auto read) {
        for (std::size_t c = 0; c < N_VARS; ++c) {
            for (std::size_t h = 0; h < N_HEADS; ++h) {
                for (std::size_t p = 0; p < N_PATCHES; ++p) {
                    for (std::size_t d = 0; d < HEAD_DIM; ++d) {
                        *o++ = read((c * N_PATCHES + p) * D_MODEL + h * HEAD_DIM + d);
                    }
                }
            }
        }
    });
}

// [294][16] -> [7][4][4][42]: each head's keys transposed, which is each
// variable's [42][16] block transposed.
inline FloatVector split_heads_transposed(Values x, std::source_location where = std::source_location::current()) {
    return transpose_blocks<N_VARS, N_PATCHES, D_MODEL>(x, where);
}

// [28][42][4] -> [294][16]
inline FloatVector merge_heads(Values o, std::source_location where = std::source_location::current()) {
    return gather(o, N_TOKENS * D_MODEL, N_TOKENS * D_MODEL, where, [](float* out, auto read) {
        for (std::size_t c = 0; c < N_VARS; ++c) {
            for (std::size_t p = 0; p < N_PATCHES; ++p) {
                for (std::size_t h = 0; h < N_HEADS; ++h) {
                    for (std::size_t d = 0; d < HEAD_DIM; ++d) {
                        *out++ = read(((c * N_HEADS + h) * N_PATCHES + p) * HEAD_DIM + d);
                    }
                }
            }
        }
    });
}

// erff of each value in place: a loop of nothing but the calls, four a turn, so
// that its speed does not hang on where it is linked (see ops/softmax_rows.cpp).
[[gnu::noinline]] inline void erff_each(float* t, std::size_t n) {
#pragma GCC unroll 4
    for (std::size_t j = 0; j < n; ++j) {
        t[j] = erff(t[j]);
    }
}

// Exact GELU: (x * 0.5) * (erff(x * 0.70710677) + 1), one erff call per value.
// The products are formed a vector at a time around a run of calls, so nothing
// lives in a register across a call.
inline FloatVector gelu(Values x) {
    constexpr std::size_t RUN = 64;
    FloatVector out = FloatVector::uninitialized(x.size());
    const __m256 half = _mm256_set1_ps(0.5f), root_half = _mm256_set1_ps(0.70710677f);
    const __m256 one = _mm256_set1_ps(1.0f);
    std::size_t i = 0;
    for (; i + RUN <= x.size(); i += RUN) {
        alignas(32) float t[RUN];
        for (std::size_t j = 0; j < RUN; j += 8) {
            _mm256_store_ps(t + j, _mm256_mul_ps(_mm256_loadu_ps(x.data() + i + j), root_half));
        }
        erff_each(t, RUN);
        for (std::size_t j = 0; j < RUN; j += 8) {
            const __m256 a = _mm256_mul_ps(_mm256_loadu_ps(x.data() + i + j), half);
            _mm256_storeu_ps(out.data() + i + j, _mm256_mul_ps(a, _mm256_add_ps(_mm256_load_ps(t + j), one)));
        }
    }
    for (; i < x.size(); ++i) {
        out[i] = (x[i] * 0.5f) * (erff(x[i] * 0.70710677f) + 1.0f);
    }
    return out;
}

}  // namespace morv::patchtst::steps
