#include <gtest/gtest.h>

#include <string_view>

#include "cli/process.hpp"
#include "cli/report.hpp"

namespace morv {
namespace {

TEST(FormatMilliseconds, ThreeCorrectlyRoundedDecimalsWithoutExponent) {
    const struct {
        double ms;
        std::string_view text;
    } cases[] = {
        {0.0, "0.000"},
        {153.2068, "153.207"},
        {0.0004, "0.000"},
        {0.0006, "0.001"},
        {1e-9, "0.000"},
        // The nearest double to 0.0125 lies just above it, to 1.0005 just below: rounding the
        // exact binary value, not the decimal text.
        {0.0125, "0.013"},
        {1.0005, "1.000"},
        {2.5e-3, "0.003"},
        {123456789.0, "123456789.000"},
        {1e21, "1000000000000000000000.000"},
    };
    // The text must match in full, so large values such as 1e21 are written out digit by digit.
    for (const auto& c : cases) {
        EXPECT_EQ(format_milliseconds(c.ms), c.text) << "ms: " << c.ms;
    }
}

TEST(SummaryLine, FieldsInOrder) {
    EXPECT_EQ(summary_line({.program = "morv-patchtst",
                            .data = "ETTh1",
                            .windows = 10,
                            .threads = 4,
                            .repeats = 2,
                            .predict_ms = 153.2068}),
              "morv-patchtst data=ETTh1 windows=10 threads=4 repeats=2 predict_ms=153.207\n");
    // The dataset name goes in as it is, space included and without quotes, and threads covers the
    // full 64-bit range.
    EXPECT_EQ(summary_line({.program = "p",
                            .data = "x y",
                            .windows = 1,
                            .threads = 18446744073709551615u,
                            .repeats = 1,
                            .predict_ms = 0.5}),
              "p data=x y windows=1 threads=18446744073709551615 repeats=1 predict_ms=0.500\n");
}

TEST(ElapsedMs, BorrowsNanosecondsAndNeverGoesNegative) {
    EXPECT_EQ(elapsed_ms({5, 0}, {5, 0}), 0.0);
    // The nanoseconds run backwards, 900 million to 100 million, so one of the 2 seconds is
    // borrowed: 1 s and 200 million ns, or 1200 ms.
    EXPECT_EQ(elapsed_ms({5, 900'000'000}, {7, 100'000'000}), (1.0 + 200'000'000 / 1e9) * 1000.0);
    EXPECT_EQ(elapsed_ms({5, 1}, {5, 250'000'001}), 250.0);
    // An end before the start gives 0, whether the seconds or, as in the next check, only the
    // nanoseconds are smaller.
    EXPECT_EQ(elapsed_ms({7, 0}, {5, 0}), 0.0);
    EXPECT_EQ(elapsed_ms({5, 600'000'000}, {5, 500'000'000}), 0.0);
}

}  // namespace
}  // namespace morv
