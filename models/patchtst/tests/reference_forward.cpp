#include "reference_forward.hpp"

#include <math.h>

#include <limits>

#include "layout.hpp"

namespace morv::patchtst::testing {
namespace {

using Matrix = std::vector<std::vector<float>>;  // [row][column]

Matrix matrix(std::size_t rows, std::size_t cols) { return Matrix(rows, std::vector<float>(cols, 0.0f)); }

// y(r, j) = (sum over k of x(r, k) * W[j][k], ascending k from 0) + b[j]; W [out][in] at `weight`.
Matrix dense(const Matrix& x, std::span<const float> block, std::size_t weight, DenseShape s) {
    Matrix y = matrix(x.size(), s.out);
    for (std::size_t r = 0; r < x.size(); ++r) {
        for (std::size_t j = 0; j < s.out; ++j) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < s.in; ++k) {
                const float product = x[r][k] * block[weight + j * s.in + k];
                // Float addition is not associative, so summing in another order or in several
                // partial sums can change the last bits.
                sum = sum + product;
            }
            // The biases follow directly after the weights. With in = 3 and out = 2, the weights
            // take offsets 0 to 5 and the bias of output 1 sits at 6 + 1 = 7.
            y[r][j] = sum + block[weight + s.in * s.out + j];
        }
    }
    return y;
}

// Per channel j: ((x - mean) * (1 / sqrt(var + eps))) * weight + bias.
Matrix batch_norm(const Matrix& x, std::span<const float> block, std::size_t weight_and_bias,
                  std::size_t mean_and_var) {
    Matrix y = matrix(x.size(), D_MODEL);
    for (std::size_t j = 0; j < D_MODEL; ++j) {
        // Uses the stored mean and variance, not those of the tokens at hand, so each token's
        // result is independent of the others. Variances lie D_MODEL after the means, and biases
        // D_MODEL after the weights. Multiplying by the reciprocal rounds differently from
        // dividing by the root, so the two are not interchangeable here.
        const float inv = 1.0f / sqrtf(block[mean_and_var + D_MODEL + j] + EPS);
        for (std::size_t r = 0; r < x.size(); ++r) {
            const float centred = x[r][j] - block[mean_and_var + j];
            y[r][j] = (centred * inv) * block[weight_and_bias + j] + block[weight_and_bias + D_MODEL + j];
        }
    }
    return y;
}

// The exact erf form, x / 2 * (1 + erf(x / sqrt(2))), not the tanh approximation. For x = 1, erf
// gives about 0.6827 and the result is about 0.8413.
float gelu(float x) {
    const float a = x * 0.5f;
    const float t = x * 0.70710677f;
    const float e = erff(t);
    const float s = e + 1.0f;
    return a * s;
}

// One encoder layer over the 294 tokens; scores[c][h][i][j] in and out.
using Scores = std::vector<std::vector<Matrix>>;

// Attention, then the feed-forward part, each added to its own input and normalised after the
// addition. It overwrites scores with this layer's values, which the next layer reads.
Matrix encoder_layer(const Matrix& x, std::span<const float> block, std::size_t l, Scores& scores) {
    const std::size_t base = canonical::layer(l);
    const Matrix q = dense(x, block, base + canonical::Q_WEIGHT, ATTN_DENSE);
    const Matrix k = dense(x, block, base + canonical::K_WEIGHT, ATTN_DENSE);
    const Matrix v = dense(x, block, base + canonical::V_WEIGHT, ATTN_DENSE);
    Matrix z = matrix(N_TOKENS, D_MODEL);
    // Attention stays within one variable: its tokens are the 42 consecutive rows from c *
    // N_PATCHES, so patch 5 of variable 2 is row 89.
    for (std::size_t c = 0; c < N_VARS; ++c) {
        for (std::size_t h = 0; h < N_HEADS; ++h) {
            Matrix& s = scores[c][h];
            for (std::size_t i = 0; i < N_PATCHES; ++i) {
                for (std::size_t j = 0; j < N_PATCHES; ++j) {
                    float dot = 0.0f;
                    for (std::size_t d = 0; d < HEAD_DIM; ++d) {
                        dot = dot + q[c * N_PATCHES + i][h * HEAD_DIM + d] * k[c * N_PATCHES + j][h * HEAD_DIM + d];
                    }
                    const float scaled = 0.5f * dot;
                    // Layer 0 overwrites whatever is there; later layers add the previous layer's
                    // scores, taken before the softmax. A dot of 2 in layer 0 stores 1, and a dot
                    // of 4 in layer 1 then stores 2 + 1 = 3.
                    s[i][j] = l == 0 ? scaled : scaled + s[i][j];
                }
                // Softmax over the key patches; NaN scores do not take part in the maximum.
                float m = -std::numeric_limits<float>::infinity();
                for (std::size_t j = 0; j < N_PATCHES; ++j) {
                    if (!isnan(s[i][j]) && s[i][j] > m) {
                        m = s[i][j];
                    }
                }
                std::vector<float> a(N_PATCHES);
                float total = 0.0f;
                for (std::size_t j = 0; j < N_PATCHES; ++j) {
                    // Subtracting the maximum makes the largest exponential 1, so finite scores
                    // cannot overflow: scores 1 and 3 give 0.135 and 1, hence weights of about
                    // 0.12 and 0.88. A NaN score still reaches total and turns the whole row of
                    // weights into NaN.
                    a[j] = expf(s[i][j] - m);
                    total = total + a[j];
                }
                for (std::size_t j = 0; j < N_PATCHES; ++j) {
                    a[j] = a[j] / total;
                }
                for (std::size_t d = 0; d < HEAD_DIM; ++d) {
                    float o = 0.0f;
                    for (std::size_t j = 0; j < N_PATCHES; ++j) {
                        o = o + a[j] * v[c * N_PATCHES + j][h * HEAD_DIM + d];
                    }
                    z[c * N_PATCHES + i][h * HEAD_DIM + d] = o;
                }
            }
        }
    }
    const Matrix y = dense(z, block, base + canonical::PROJ_WEIGHT, ATTN_DENSE);
    Matrix t = matrix(N_TOKENS, D_MODEL);
    for (std::size_t r = 0; r < N_TOKENS; ++r) {
        for (std::size_t j = 0; j < D_MODEL; ++j) {
            t[r][j] = x[r][j] + y[r][j];
        }
    }
    const Matrix n1 = batch_norm(t, block, base + canonical::NORM1, canonical::stats(l));
    Matrix g = dense(n1, block, base + canonical::FF1_WEIGHT, FF1_DENSE);
    for (auto& row : g) {
        for (float& value : row) {
            value = gelu(value);
        }
    }
    const Matrix f = dense(g, block, base + canonical::FF2_WEIGHT, FF2_DENSE);
    Matrix u = matrix(N_TOKENS, D_MODEL);
    for (std::size_t r = 0; r < N_TOKENS; ++r) {
        for (std::size_t j = 0; j < D_MODEL; ++j) {
            u[r][j] = n1[r][j] + f[r][j];
        }
    }
    // The second norm's mean and variance come after the first's, which take D_MODEL values each,
    // hence the step of 2 * D_MODEL.
    return batch_norm(u, block, base + canonical::NORM2, canonical::stats(l) + 2 * D_MODEL);
}

}  // namespace

// The window is laid out time step by time step with the variables side by side, and so is the
// returned forecast. Neither span's length is checked, so the caller must pass a full window and a
// full block.
std::vector<float> reference_forward(std::span<const float> block, std::span<const float> window) {
    // Instance normalisation and patching, per variable.
    float mean[N_VARS], std[N_VARS];
    Matrix patches = matrix(N_TOKENS, PATCH_LEN);
    for (std::size_t c = 0; c < N_VARS; ++c) {
        float sum = 0.0f;
        for (std::size_t t = 0; t < SEQ_LEN; ++t) {
            sum = sum + window[t * N_VARS + c];
        }
        mean[c] = sum / 336.0f;
        float squares = 0.0f;
        for (std::size_t t = 0; t < SEQ_LEN; ++t) {
            const float d = window[t * N_VARS + c] - mean[c];
            squares = squares + d * d;
        }
        // EPS inside the root keeps the deviation above zero, so a constant variable normalises
        // without a division by zero.
        std[c] = sqrtf(squares / 336.0f + EPS);
        float normed[PADDED_LEN];
        for (std::size_t t = 0; t < PADDED_LEN; ++t) {
            const std::size_t from = t < SEQ_LEN ? t : SEQ_LEN - 1;  // the end repeats the last value
            normed[t] = (window[from * N_VARS + c] - mean[c]) / std[c];
        }
        for (std::size_t p = 0; p < N_PATCHES; ++p) {
            for (std::size_t k = 0; k < PATCH_LEN; ++k) {
                patches[c * N_PATCHES + p][k] = normed[p * STRIDE + k];
            }
        }
    }

    Matrix x = dense(patches, block, canonical::PATCH_WEIGHT, PATCH_DENSE);
    for (std::size_t r = 0; r < N_TOKENS; ++r) {
        for (std::size_t j = 0; j < D_MODEL; ++j) {
            // The position table has one row per patch, shared by all variables: token 89 is patch
            // 89 % 42 = 5 of its variable.
            x[r][j] = x[r][j] + block[canonical::POS_TABLE + (r % N_PATCHES) * D_MODEL + j];
        }
    }

    // Lives outside the layer loop because each layer after the first adds to the scores its
    // predecessor left, separately per variable and head.
    Scores scores(N_VARS, std::vector<Matrix>(N_HEADS, matrix(N_PATCHES, N_PATCHES)));
    for (std::size_t l = 0; l < N_LAYERS; ++l) {
        x = encoder_layer(x, block, l, scores);
    }

    // Flatten channel-major per variable, shared head, de-normalise.
    Matrix flat = matrix(N_VARS, FLAT_LEN);
    for (std::size_t c = 0; c < N_VARS; ++c) {
        for (std::size_t j = 0; j < D_MODEL; ++j) {
            for (std::size_t p = 0; p < N_PATCHES; ++p) {
                // All patches of one feature lie together, the order the head's weights expect:
                // feature 2 of patch 3 goes to 2 * 42 + 3 = 87.
                flat[c][j * N_PATCHES + p] = x[c * N_PATCHES + p][j];
            }
        }
    }
    const Matrix y = dense(flat, block, canonical::HEAD_WEIGHT, HEAD_DENSE);
    std::vector<float> out(OUTPUT);
    for (std::size_t t = 0; t < PRED_LEN; ++t) {
        for (std::size_t c = 0; c < N_VARS; ++c) {
            // Undoes the normalisation with the same variable's deviation and mean, and turns the
            // head's [variable][step] output into step-by-step order.
            const float scaled = y[c][t] * std[c];
            out[t * N_VARS + c] = scaled + mean[c];
        }
    }
    return out;
}

}  // namespace morv::patchtst::testing
