// Both forward passes against the network written from its maths, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "derive.hpp"
#include "forward_pass.hpp"
#include "generated_block.hpp"
#include "kernel_set_looped.hpp"
#include "kernel_set_unrolled.hpp"
#include "reference_forward.hpp"
#include "test_windows.hpp"

namespace morv::patchtst {
namespace {

// Runs both forward passes on tables derived from seeded blocks and looks at them from four sides:
// results against the reference, the independence of the variables, the buffers and step names
// seen through a probe, and the reports that a short source ends in. The two tables are shared by
// the tests and hold whatever bind_tables put there last, so a test that runs a pass binds its own
// block first. The tests that call single steps directly need no table.
float unrolled_table[TABLE_LEN];
float looped_table[TABLE_LEN];

// Both tables come from the same canonical block, so the two passes compute the same network and
// can be held to one reference. The block must have exactly PARAM_COUNT values, as the
// fixed-extent span does not check its length.
void bind_tables(const std::vector<float>& block) {
    const std::span<const float, PARAM_COUNT> canonical_block(block.data(), PARAM_COUNT);
    const auto unrolled = derive_table(canonical_block, TableForm::unrolled);
    const auto looped = derive_table(canonical_block, TableForm::looped);
    std::copy(unrolled.begin(), unrolled.end(), unrolled_table);
    std::copy(looped.begin(), looped.end(), looped_table);
}

// First position where the bits differ, or -1.
long first_difference(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) {
        // Unequal lengths count as a difference at position 0, so a caller that tests for -1 still
        // fails.
        return 0;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Comparing bits tells +0 from -0 and lets a NaN equal the same NaN; == would do neither.
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// The parameter is the seed of the generated block.
class ForwardPass : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ForwardPass, BothFormsEqualTheReferenceBitForBit) {
    const std::vector<float> block = testing::generated_block(GetParam());
    bind_tables(block);
    for (const auto& window : testing::special_windows()) {
        SCOPED_TRACE(window.name);
        const std::vector<float> expected = testing::reference_forward(block, window.values);
        const FloatVector unrolled = forward_pass<ops::UnrolledKernels>(Table(unrolled_table), window.values);
        const FloatVector looped = forward_pass<ops::LoopedKernels>(Table(looped_table), window.values);
        // The lengths are settled first, because the messages below index into both results.
        ASSERT_EQ(unrolled.size(), OUTPUT);
        ASSERT_EQ(looped.size(), OUTPUT);
        const long u = first_difference(unrolled.span(), expected);
        EXPECT_EQ(u, -1) << "unrolled " << unrolled[u < 0 ? 0 : u] << " vs " << expected[u < 0 ? 0 : u];
        const long l = first_difference(looped.span(), expected);
        EXPECT_EQ(l, -1) << "looped " << looped[l < 0 ? 0 : l] << " vs " << expected[l < 0 ? 0 : l];
    }
}

INSTANTIATE_TEST_SUITE_P(GeneratedBlocks, ForwardPass, ::testing::Values(1u, 2u, 3u));

// Channel independence: a NaN or a changed variable reaches only its own variable.
TEST(ForwardPassVariables, ADisturbedVariableChangesOnlyItsOwnForecast) {
    bind_tables(testing::generated_block(4));
    const auto base = testing::ordinary_window(20);
    const FloatVector plain = forward_pass<ops::UnrolledKernels>(Table(unrolled_table), base);
    // NaN survives arithmetic, so a leak into another variable could not cancel out or round away.
    // The finite value shows that an ordinary change stays within its variable too.
    for (const float disturbance : {std::nanf(""), 3.5f}) {
        auto changed = base;
        // Windows are stored by time step, then variable: this is variable 5 at step 50, index 50
        // * 7 + 5 = 355. The forecast has the same order, so i % N_VARS gives the variable below.
        changed[50 * N_VARS + 5] = disturbance;
        const FloatVector out = forward_pass<ops::UnrolledKernels>(Table(unrolled_table), changed);
        for (std::size_t i = 0; i < OUTPUT; ++i) {
            const bool same = std::bit_cast<std::uint32_t>(out[i]) == std::bit_cast<std::uint32_t>(plain[i]);
            if (i % N_VARS == 5) {
                EXPECT_FALSE(same) << "step " << i / N_VARS;
                // A NaN input must reach all steps of its variable's forecast, and the finite
                // value must bring none.
                EXPECT_EQ(std::isnan(out[i]), std::isnan(disturbance));
            } else {
                EXPECT_TRUE(same) << "step " << i / N_VARS << " variable " << i % N_VARS;
            }
        }
    }
}

// Every step keeps its own buffer until the pass returns: 1,070,230 values with
// the returned forecast, in both forms.
struct CountingProbe {
    std::size_t values = 0;
    void kept(std::string_view, std::span<const float> v) { values += v.size(); }
};

TEST(ForwardPassBuffers, TheChainHoldsOneForwardPassOfBuffers) {
    bind_tables(testing::generated_block(6));
    const auto window = testing::ordinary_window(22);
    CountingProbe unrolled, looped;
    // The probe type is a reference, so the pass counts into the local objects that are read
    // below.
    const FloatVector u = forward_pass<ops::UnrolledKernels, CountingProbe&>(Table(unrolled_table), window, unrolled);
    const FloatVector l = forward_pass<ops::LoopedKernels, CountingProbe&>(Table(looped_table), window, looped);
    // The named steps add up to 1,069,558 values, and the returned forecast brings 96 * 7 = 672
    // more. The largest parts are the score buffers of 28 * 42 * 42 = 49,392 values: three per
    // layer, and a fourth in the layers after the first for the summed scores.
    EXPECT_EQ(unrolled.values + u.size(), 1'070'230u);
    EXPECT_EQ(looped.values + l.size(), 1'070'230u);
    EXPECT_EQ(CHAIN_VALUES, 1'070'230u);  // what load prepares each computing thread's heap for
}

// The names a probe sees, in the order of the pass: the step profile prints them
// and finds the softmax's and GELU's inputs by them.
struct NamingProbe {
    std::vector<std::string> steps;
    // Stores a copy of the name, so the list does not depend on how long the viewed text lives.
    void kept(std::string_view step, std::span<const float>) { steps.emplace_back(step); }
};

TEST(ForwardPassSteps, AProbeSeesEveryStepUnderItsNameInOrder) {
    std::vector<std::string> expected{
        "window by variable", "window by time",   "mean",   "std",     "centred",
        "normalised",         "series",           "padded", "patches", "patches transposed",
        "patch rows",         "patch projection", "tokens"};
    for (std::size_t l = 0; l < N_LAYERS; ++l) {
        expected.insert(expected.end(),
                        {"q", "q heads", "k", "k heads", "v", "v heads", "raw scores", "scaled scores"});
        if (l > 0) {
            expected.emplace_back("summed scores");
        }
        expected.insert(expected.end(),
                        {"attention weights", "head outputs", "merged heads", "output projection", "residual 1",
                         "residual 1 by channel", "norm 1", "norm 1 by token", "feed-forward 1", "gelu",
                         "feed-forward 2", "residual 2", "residual 2 by channel", "norm 2", "norm 2 by token"});
    }
    expected.insert(expected.end(), {"flattened", "head", "head by time", "times std", "plus mean",
                                     "forecast by variable", "forecast by time"});
    bind_tables(testing::generated_block(7));
    const auto window = testing::ordinary_window(23);
    NamingProbe unrolled, looped;
    forward_pass<ops::UnrolledKernels, NamingProbe&>(Table(unrolled_table), window, unrolled);
    forward_pass<ops::LoopedKernels, NamingProbe&>(Table(looped_table), window, looped);
    EXPECT_EQ(unrolled.steps, expected);
    EXPECT_EQ(looped.steps, expected);
}

// Sources are checked once per step; a short one is read element by element and
// ends in the report at the first index past its end, never in a read beyond it.
TEST(ForwardPassDeathTest, AShortSourceEndsInTheIndexReport) {
    const std::string report = "panicked at .*\nindex out of bounds: the len is ";
    bind_tables(testing::generated_block(5));
    const auto window = testing::ordinary_window(21);
    const std::span<const float> short_window(window.data(), INPUT - 1);
    EXPECT_DEATH((forward_pass<ops::UnrolledKernels>(Table(unrolled_table), short_window)),
                 report + "2351 but the index is 2351");
    EXPECT_DEATH((forward_pass<ops::LoopedKernels>(Table(looped_table), short_window)),
                 report + "2351 but the index is 2351");
    const std::vector<float> tokens(N_TOKENS * D_MODEL - 1, 1.0f);
    EXPECT_DEATH(steps::split_heads(tokens), report + "4703 but the index is 4703");
    EXPECT_DEATH(steps::merge_heads(tokens), report + "4703 but the index is 4703");
    const std::vector<float> padded(N_VARS * PADDED_LEN - 1, 1.0f);
    EXPECT_DEATH(steps::unfold(padded), report + "2407 but the index is 2407");
}

// The line of forward_pass.hpp that holds `text`, 0 if none does.
unsigned forward_pass_line_of(std::string_view text) {
    std::ifstream source(FORWARD_PASS_SOURCE);
    std::string line;
    // Counts from 1, as __LINE__ and the reports do, and returns the first hit, so the text must
    // not occur earlier in the source. A source that cannot be opened also gives 0.
    for (unsigned number = 1; std::getline(source, line); ++number) {
        if (line.find(text) != std::string::npos) {
            return number;
        }
    }
    return 0;
}

// A step's report names the step's call, not a line inside the steps: in the
// forward pass the line of that step, for both forms.
TEST(ForwardPassDeathTest, AShortWindowIsReportedAtItsStepInTheForwardPass) {
    bind_tables(testing::generated_block(5));
    const auto window = testing::ordinary_window(21);
    const std::span<const float> short_window(window.data(), INPUT - 1);
    // Must match the call in forward_pass.hpp character for character; an edit there, even of
    // spacing, has to be repeated here.
    const unsigned line = forward_pass_line_of("transpose<SEQ_LEN, N_VARS>(window)");
    // Separates a text that was not found from a report that names the wrong line.
    ASSERT_NE(line, 0u);
    // The path may be anything on that one line and the column any number; only the file and the
    // line are fixed. The dot is escaped because the report is matched as a regular expression.
    const std::string report = "panicked at [^\n]*/patchtst/src/network/forward_pass\\.hpp:" + std::to_string(line) +
                               ":[0-9]+:\nindex out of bounds: the len is 2351 but the index is 2351\n";
    EXPECT_DEATH((forward_pass<ops::UnrolledKernels>(Table(unrolled_table), short_window)), report);
    EXPECT_DEATH((forward_pass<ops::LoopedKernels>(Table(looped_table), short_window)), report);
}

struct FailedStep {
    // Held back as a function, so the failing call runs inside EXPECT_DEATH's child process and
    // not while the table of cases is built.
    std::function<void()> run;
    unsigned line;       // of the step's call
    std::string report;  // what follows the place
};

// Index reports and checks alike name the line that called the step.
TEST(StepsDeathTest, AFailedStepReportsTheLineThatCalledIt) {
    const std::vector<float> tokens(N_TOKENS * D_MODEL - 1, 1.0f);
    const std::vector<float> padded(N_VARS * PADDED_LEN - 1, 1.0f);
    const std::vector<float> window(INPUT, 1.0f);
    const std::vector<float> six(N_VARS - 1, 1.0f);
    const std::vector<float> odd_rows(8 * N_VARS + 1, 1.0f);
    const std::string index = "index out of bounds: the len is ";
    const std::vector<FailedStep> cases{
        {[&] { steps::split_heads(tokens); }, __LINE__, index + "4703 but the index is 4703"},
        {[&] { steps::split_heads_transposed(tokens); }, __LINE__, index + "4703 but the index is 4703"},
        {[&] { steps::merge_heads(tokens); }, __LINE__, index + "4703 but the index is 4703"},
        {[&] { steps::unfold(padded); }, __LINE__, index + "2407 but the index is 2407"},
        {[&] { steps::mean(std::span(window).first(INPUT - 1)); }, __LINE__, index + "2351 but the index is 2351"},
        {[&] { steps::std_dev(window, six); }, __LINE__, "assertion failed: mean.size\\(\\) >= N_VARS"},
        {[&] { steps::elementwise(tokens, padded, steps::add); }, __LINE__,
         "assertion failed: a.size\\(\\) == b.size\\(\\)"},
        {[&] { steps::per_variable(odd_rows, window, steps::sub); }, __LINE__,
         "assertion failed: x.size\\(\\) % PERIOD == 0"},
    };
    for (const FailedStep& c : cases) {
        SCOPED_TRACE(c.report);
        EXPECT_DEATH(c.run(),
                     "panicked at [^\n]*forward_test\\.cpp:" + std::to_string(c.line) + ":[0-9]+:\n" + c.report + "\n");
    }
}

}  // namespace
}  // namespace morv::patchtst
