// Every kernel against a scalar reference written from its definition, compared
// bit for bit over a table of shapes; out-of-range operands end in the exact report.
#include <gtest/gtest.h>

#include <math.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "kernel_calls.hpp"
#include "kernel_set_looped.hpp"
#include "kernel_set_unrolled.hpp"

namespace morv::patchtst::ops {
namespace {

// Holds each kernel to a plain loop that fixes the order of its additions, so agreement is asked
// for in bits and not within a tolerance. Each section has a reference, operands from
// random_values, and a comparison through same_bits over shapes or lengths chosen to reach the
// tiles, the leftovers and the special values. For the multiplications and the linear layer, death
// tests cut an operand short and match the exact report built by index_report. The loop forms are
// run on the sizes the network uses.
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The generator is made anew on each call, so equal arguments give equal values and no test
// depends on the order in which others run.
std::vector<float> random_values(std::size_t n, std::uint32_t seed, float spread = 2.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-spread, spread);
    std::vector<float> v(n);
    for (float& x : v) {
        x = d(rng);
    }
    return v;
}

::testing::AssertionResult same_bits(std::span<const float> got, std::span<const float> want) {
    // Tested before the loop, which indexes `want` up to the length of `got`.
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "length " << got.size() << ", expected " << want.size();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Stricter than ==: a zero of the other sign fails, and a NaN passes only with the same
        // bits.
        if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i])) {
            return ::testing::AssertionFailure() << "index " << i << ": " << got[i] << ", expected " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// The report's first line names the thread and the place; the second the fault.
std::string index_report(std::size_t len, std::size_t index) {
    // Used as a regular expression: the path, line and column may vary, while the length and the
    // index must match exactly.
    return "thread 'main' panicked at .*:[0-9]+:[0-9]+:\nindex out of bounds: the len is " + std::to_string(len) +
           " but the index is " + std::to_string(index) + "\n";
}

// ---- matmul_heads

std::vector<float> reference_matmul_heads(std::span<const float> a, std::span<const float> b, std::size_t k,
                                          std::size_t n) {
    // For each pair p, a is [42][k], b is [k][n] and the result is [42][n]; the pairs lie one
    // after another in all three.
    std::vector<float> out(N_PAIRS * N_PATCHES * n);
    for (std::size_t p = 0; p < N_PAIRS; ++p) {
        for (std::size_t i = 0; i < N_PATCHES; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                // Starting at +0 and adding in ascending m are part of the expected result, since
                // float sums depend on their order.
                float sum = 0.0f;
                for (std::size_t m = 0; m < k; ++m) {
                    const float product = a[(p * N_PATCHES + i) * k + m] * b[(p * k + m) * n + j];
                    sum = sum + product;
                }
                out[(p * N_PATCHES + i) * n + j] = sum;
            }
        }
    }
    return out;
}

struct Shape {
    // The inner size: columns of the left operand and rows of the right one.
    std::size_t k;
    std::size_t n;
};

// The network's calls, then shapes of one and of two column groups a tile, with
// and without a column tail.
std::vector<Shape> heads_shapes() {
    std::vector<Shape> shapes;
    // Taken from the network's own list, so a call added there is tested here as well.
    for (const HeadsCall& call : HEADS_CALLS) {
        shapes.push_back({call.k, call.n});
    }
    // 12, 17 and 33 columns are no multiple of eight and leave a tail, while 8 and 16 leave none.
    // {8, 7} and {7, 8} each miss eight in one dimension only.
    shapes.insert(shapes.end(), {{8, 12}, {8, 8}, {16, 16}, {9, 17}, {8, 7}, {7, 8}, {1, 1}, {3, 33}});
    return shapes;
}

TEST(MatmulHeads, EqualsTheReferenceOverShapes) {
    for (const auto [k, n] : heads_shapes()) {
        SCOPED_TRACE("K = " + std::to_string(k) + ", N = " + std::to_string(n));
        const auto a = random_values(N_PAIRS * N_PATCHES * k, static_cast<std::uint32_t>(k * 100 + n));
        const auto b = random_values(N_PAIRS * k * n, static_cast<std::uint32_t>(k * 1000 + n));
        const auto want = reference_matmul_heads(a, b, k, n);
        EXPECT_TRUE(same_bits(matmul_heads(a, b, k, n).span(), want));
    }
}

TEST(MatmulHeads, LoopFormEqualsOnTheNetworksShapes) {
    for (const auto [k, n, name] : HEADS_CALLS) {
        SCOPED_TRACE(name);
        const auto a = random_values(N_PAIRS * N_PATCHES * k, 5);
        // One length serves both calls, as 28 * 4 * 42 and 28 * 42 * 4 are both 4704.
        const auto b = random_values(LoopedKernels::HEADS_LEN, 6);
        EXPECT_TRUE(same_bits(LoopedKernels::matmul_heads(a, b, k, n).span(), reference_matmul_heads(a, b, k, n)));
    }
}

TEST(MatmulHeads, SpecialValuesPropagateLikeTheReference) {
    // A shape of two column groups and the network's two. A row of -0 makes every
    // product of its sums a zero: sums that start at +0 end at +0, not -0.
    for (const auto [k, n] : {Shape{8, 12}, Shape{4, 42}, Shape{42, 4}}) {
        SCOPED_TRACE("K = " + std::to_string(k) + ", N = " + std::to_string(n));
        auto a = random_values(N_PAIRS * N_PATCHES * k, 1);
        auto b = random_values(N_PAIRS * k * n, 2);
        a[5] = NaN;
        a[700] = INF;
        b[40] = -INF;
        b[1000] = 0.0f;
        std::fill_n(a.begin() + 3 * k, k, -0.0f);
        std::fill_n(a.begin() + 45 * k, k, -0.0f);
        const auto want = reference_matmul_heads(a, b, k, n);
        EXPECT_TRUE(same_bits(matmul_heads(a, b, k, n).span(), want));
    }
}

struct ShortOperand {
    const char* name;
    std::size_t k, n;
    std::size_t a_short, b_short;  // values missing from each operand
    std::size_t len, index;        // the report
};

using MatmulHeadsDeath = ::testing::TestWithParam<ShortOperand>;

TEST_P(MatmulHeadsDeath, StopsAtTheFirstIndexPastTheEnd) {
    const auto c = GetParam();
    // Only one operand is short in each case, so the report can be put down to that operand.
    const auto a = random_values(N_PAIRS * N_PATCHES * c.k - c.a_short, 1);
    const auto b = random_values(N_PAIRS * c.k * c.n - c.b_short, 2);
    EXPECT_DEATH(matmul_heads(a, b, c.k, c.n), index_report(c.len, c.index));
}

// B one short fails at pair 27, row 0, m = K - 1, column N - 1: the last B value.
INSTANTIATE_TEST_SUITE_P(Operands, MatmulHeadsDeath,
                         ::testing::Values(ShortOperand{"scores_b", 4, 42, 0, 1, 4703, 4703},
                                           ShortOperand{"context_b", 42, 4, 0, 1, 4703, 4703},
                                           ShortOperand{"tiled_b", 8, 12, 0, 1, 2687, 2687},
                                           ShortOperand{"scores_a", 4, 42, 1, 0, 4703, 4703},
                                           ShortOperand{"tiled_a", 8, 12, 8, 0, 9400, 9400}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MatmulHeadsLoopForm, AShortLeftOperandEndsInTheReport) {
    const auto a = random_values(N_PAIRS * N_PATCHES * 42 - 1, 1);
    const auto b = random_values(LoopedKernels::HEADS_LEN, 2);
    EXPECT_DEATH(LoopedKernels::matmul_heads(a, b, 42, 4), index_report(49391, 49391));
}

// ---- softmax_rows

std::vector<float> reference_softmax_rows(std::span<const float> x) {
    // Starts as a copy, so values after the last whole row come out unchanged: with 4 * 42 + 5
    // values the last 5 are passed through.
    std::vector<float> out(x.begin(), x.end());
    for (std::size_t r = 0; r + N_PATCHES <= x.size(); r += N_PATCHES) {
        // The identity of max. A row of NaN alone would keep it, as fmaxf skips each of them.
        float m = -INF;
        for (std::size_t j = 0; j < N_PATCHES; ++j) {
            m = fmaxf(m, x[r + j]);  // maxNum: a NaN element leaves m
        }
        float sum = 0.0f;
        for (std::size_t j = 0; j < N_PATCHES; ++j) {
            // Subtracting the maximum makes the largest exponent 0, so no term of a finite row
            // exceeds 1 and the sum cannot overflow.
            out[r + j] = expf(x[r + j] - m);
            sum = sum + out[r + j];
        }
        // A pass of its own, because the divisor is known only after the whole row has been
        // summed.
        for (std::size_t j = 0; j < N_PATCHES; ++j) {
            out[r + j] = out[r + j] / sum;
        }
    }
    return out;
}

TEST(SoftmaxRows, EqualsTheReferenceOverLengths) {
    // Empty, shorter than a row, whole groups of four rows, leftover rows, a tail.
    const std::size_t lengths[] = {0, 41, 42, 84, 168, 210, 4 * 42 + 5, 7 * 42 + 41, 49392, 49392 + 5};
    for (const std::size_t len : lengths) {
        SCOPED_TRACE("len " + std::to_string(len));
        // A spread of 30 lets two scores lie up to 60 apart, so the terms range from 1 down to
        // about e^-60.
        const auto x = random_values(len, static_cast<std::uint32_t>(len), 30.0f);
        const FloatVector got = softmax_rows(x);
        EXPECT_TRUE(same_bits(got.span(), reference_softmax_rows(x)));
    }
    EXPECT_EQ(softmax_rows({}).data(), nullptr);  // an empty result owns no memory
}

TEST(SoftmaxRows, SpecialRows) {
    struct Row {
        const char* name;
        std::vector<float> values;
        float expected;  // every position; NaN for a row that becomes NaN throughout
    };
    const auto with = [](float fill, std::size_t at, float value) {
        std::vector<float> row(N_PATCHES, fill);
        row[at] = value;
        return row;
    };
    // Equal values give 42 terms of exp(0) = 1, hence 1/42 each. An infinite maximum gives INF -
    // INF = NaN at its own place, and the sum carries it to the whole row; the row of -INF does
    // the same everywhere. A NaN is skipped by the maximum but still enters the sum through its
    // own term.
    const Row rows[] = {
        {"equal values", std::vector<float>(N_PATCHES, 3.25f), 1.0f / 42.0f},
        {"positive infinity", with(1.0f, 17, INF), NaN},
        {"a NaN", with(1.0f, 0, NaN), NaN},
        {"negative infinity everywhere", std::vector<float>(N_PATCHES, -INF), NaN},
    };
    // Each row alone and in a group of four, so both the lane and the single-row code see it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<float> group;
        for (int copy = 0; copy < 4; ++copy) {
            group.insert(group.end(), row.values.begin(), row.values.end());
        }
        for (const auto& x : {row.values, group}) {
            const FloatVector got = softmax_rows(x);
            for (float v : got) {
                // NaN equals nothing, itself included, so these rows need a test of their own.
                if (std::isnan(row.expected)) {
                    ASSERT_TRUE(std::isnan(v));
                } else {
                    ASSERT_EQ(v, row.expected);
                }
            }
        }
    }
}

TEST(SoftmaxRows, LoopFormEqualsOnTheScores) {
    const auto x = random_values(LoopedKernels::SCORES_LEN, 9, 20.0f);
    EXPECT_TRUE(same_bits(LoopedKernels::softmax_rows(x).span(), reference_softmax_rows(x)));
}

// ---- batch_norm

struct Norm {
    std::vector<float> weight = random_values(D_MODEL, 11);
    std::vector<float> bias = random_values(D_MODEL, 12);
    std::vector<float> mean = random_values(D_MODEL, 13);
    std::vector<float> var = random_values(D_MODEL, 14, 1.0f);
    Norm() {
        for (float& v : var) {
            // Moves the drawn range [-1, 1) up, as a negative variance would have no real root.
            v = v + 1.0f;  // in [0, 2)
        }
        // One channel with zero variance is present in each test that keeps these values, so the
        // reciprocal root there depends on EPS alone.
        var[3] = 0.0f;
    }
    // The view borrows the vector, which must outlive it and hold D_MODEL values; the members of a
    // live Norm do.
    Channels part(const std::vector<float>& v) const { return Channels(v.data(), D_MODEL); }
};

std::vector<float> reference_batch_norm(std::span<const float> x, const Norm& p) {
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The layout is [..][16][42]: the channel changes every 42 values and wraps after 672.
        // Index 700 gives 700 / 42 = 16, and 16 % 16 is channel 0 again.
        const std::size_t c = i / 42 % 16;
        const float inv = 1.0f / sqrtf(p.var[c] + EPS);
        // The order of operations is fixed: multiplying inv by the weight first, or dividing by
        // the root, could round differently.
        out[i] = ((x[i] - p.mean[c]) * inv) * p.weight[c] + p.bias[c];
    }
    return out;
}

TEST(BatchNorm, EqualsTheReferenceOverLengths) {
    const Norm p;
    // 714 reaches channel 0 again at 672; 4705 leaves a one-value tail.
    for (const std::size_t len : {0ul, 7ul, 8ul, 42ul, 714ul, 4704ul, 4705ul}) {
        SCOPED_TRACE("len " + std::to_string(len));
        auto x = random_values(len, static_cast<std::uint32_t>(len), 5.0f);
        const FloatVector got = batch_norm(x, p.part(p.weight), p.part(p.bias), p.part(p.mean), p.part(p.var));
        EXPECT_TRUE(same_bits(got.span(), reference_batch_norm(x, p)));
    }
}

TEST(BatchNorm, ZeroVarianceScalesByTheReciprocalRootOfEps) {
    // With weight 1, bias 0, mean 0 and input 1, the output is the reciprocal root itself. Channel
    // 3 has the zero variance, and its first value is at 3 * 42 = 126.
    Norm p;
    std::fill(p.weight.begin(), p.weight.end(), 1.0f);
    std::fill(p.bias.begin(), p.bias.end(), 0.0f);
    std::fill(p.mean.begin(), p.mean.end(), 0.0f);
    std::vector<float> x(4704, 1.0f);
    const FloatVector got = batch_norm(x, p.part(p.weight), p.part(p.bias), p.part(p.mean), p.part(p.var));
    EXPECT_EQ(got[3 * 42], 1.0f / sqrtf(EPS));
    // Checks the size of EPS as well: 316.2278 is 1 / sqrt(1e-5), whereas the line above would
    // hold for another EPS too.
    EXPECT_NEAR(got[3 * 42], 316.2278f, 1e-3f);
}

// The loop form reads the four vectors as they lie together in a table.
TEST(BatchNorm, LoopFormEqualsTheReference) {
    // The second round sets the variance to zero in all 16 channels, not just in channel 3.
    for (const bool zero_variance : {false, true}) {
        Norm p;
        if (zero_variance) {
            std::fill(p.var.begin(), p.var.end(), 0.0f);
        }
        std::vector<float> block;
        // The order matters: the loop form gets one pointer and finds weight, bias, mean and
        // variance as four runs of 16 values behind it.
        for (const auto* part : {&p.weight, &p.bias, &p.mean, &p.var}) {
            block.insert(block.end(), part->begin(), part->end());
        }
        const auto x = random_values(LoopedKernels::HEADS_LEN, 15, 5.0f);
        EXPECT_TRUE(same_bits(LoopedKernels::batch_norm(x, block.data()).span(), reference_batch_norm(x, p)));
    }
}

// ---- dense layers: `linear` and the unrolled layer

std::vector<float> reference_dense(std::span<const float> x, std::span<const float> w, std::span<const float> b,
                                   std::size_t rows, std::size_t in, std::size_t out) {
    std::vector<float> y(rows * out);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t j = 0; j < out; ++j) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < in; ++k) {
                const float product = x[r * in + k] * w[j * in + k];
                sum = sum + product;
            }
            // The bias goes in after the whole sum; starting the sum from it would round
            // differently.
            y[r * out + j] = sum + b[j];
        }
    }
    return y;
}

// bias first, weight transposed to [in][out]
std::vector<float> unrolled_block(std::span<const float> w, std::span<const float> b, std::size_t in, std::size_t out) {
    std::vector<float> block(b.begin(), b.end());
    // Keeps the bias at the front and makes room for the weight behind it.
    block.resize(out + in * out);
    for (std::size_t j = 0; j < out; ++j) {
        for (std::size_t k = 0; k < in; ++k) {
            // With in = 3 and out = 8, the weight of output 2 and input 1 moves from 2 * 3 + 1 = 7
            // to 8 + 1 * 8 + 2 = 18.
            block[out + k * out + j] = w[j * in + k];
        }
    }
    return block;
}

// The sizes are template parameters because unrolled_dense needs them as constants; linear gets
// the same numbers at run time. ROWS and IN must both be at least 2 for the NaN to land in row 1.
template <std::size_t ROWS, std::size_t IN, std::size_t OUT>
void expect_dense_forms_equal(std::uint32_t seed) {
    SCOPED_TRACE(std::to_string(ROWS) + " rows, " + std::to_string(IN) + " -> " + std::to_string(OUT));
    auto x = random_values(ROWS * IN, seed, 3.0f);
    // Row 1 shares its tile with row 0, so a kernel that mixed up rows would carry the NaN into a
    // row the reference keeps finite.
    x[IN + 1] = NaN;  // row 1 only
    const auto w = random_values(IN * OUT, seed + 1, 0.5f);
    const auto b = random_values(OUT, seed + 2);
    const auto want = reference_dense(x, w, b, ROWS, IN, OUT);
    EXPECT_TRUE(same_bits(linear(x, w, b, ROWS, IN, OUT).span(), want));
    const auto block = unrolled_block(w, b, IN, OUT);
    EXPECT_TRUE(same_bits(unrolled_dense<ROWS, IN, OUT>(x, block.data()).span(), want));
}

// Expands to one call per entry of DENSE_CALLS, since a run-time loop index could not supply
// template arguments. The seeds run from 1 up.
template <std::size_t... I>
void expect_dense_forms_equal_on_the_network(std::index_sequence<I...>) {
    (expect_dense_forms_equal<DENSE_CALLS[I].rows, DENSE_CALLS[I].shape.in, DENSE_CALLS[I].shape.out>(I + 1), ...);
}

TEST(DenseLayers, LinearAndTheUnrolledLayerEqualTheReferenceOnEveryNetworkShape) {
    expect_dense_forms_equal_on_the_network(std::make_index_sequence<DENSE_CALLS.size()>());
    // Row counts that leave part of a tile, and 8-column groups one at a time.
    expect_dense_forms_equal<13, 16, 16>(5);
    expect_dense_forms_equal<11, 16, 24>(6);
    expect_dense_forms_equal<3, 5, 8>(7);
    expect_dense_forms_equal<5, 3, 8>(5);  // one block of four and one row
}

struct ShortLinear {
    const char* name;
    // How many values are cut from each operand's end; each case cuts a single one.
    std::size_t x_short, w_short, bias_short;
    std::size_t len, index;
};

using LinearDeath = ::testing::TestWithParam<ShortLinear>;

TEST_P(LinearDeath, StopsAtTheFirstIndexThatFailsItsCheck) {
    const auto c = GetParam();
    // 294 * 16 = 4704 values in full. One short, the last row fails at its last column: 293 * 16 +
    // 15 = 4703.
    const auto x = random_values(294 * 16 - c.x_short, 1);
    const auto w = random_values(16 * 16 - c.w_short, 2);
    const auto b = random_values(16 - c.bias_short, 3);
    EXPECT_DEATH(linear(x, w, b, 294, 16, 16), index_report(c.len, c.index));
}

// W one short: row 0, output column 15, k = 15. Bias short: after the sum of column 15 of row 0.
INSTANTIATE_TEST_SUITE_P(Operands, LinearDeath,
                         ::testing::Values(ShortLinear{"weight", 0, 1, 0, 255, 255},
                                           ShortLinear{"bias", 0, 0, 1, 15, 15},
                                           ShortLinear{"input", 1, 0, 0, 4703, 4703}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morv::patchtst::ops
