// MORV_CHECK: a broken condition is reported as written, at the line of the check
// or at a place handed down by the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <source_location>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "support/check.hpp"

namespace morv {
namespace {

// The text as a POSIX extended regular expression matching itself.
std::string literally(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// A step-like helper: its check reports the line that called it.
void needs_pairs(std::span<const float> values, std::source_location where = std::source_location::current()) {
    MORV_CHECK(values.size() % 2 == 0, where);
}

struct FailedCheck {
    std::function<void()> run;
    unsigned line;          // where the report must point
    std::string condition;  // as the report must print it
};

TEST(CheckDeath, ReportsTheConditionAsWrittenAndTheLineOfTheCheck) {
    const std::vector<float> values(3);
    const std::vector<FailedCheck> cases{
        {[&] { MORV_CHECK(values.size() == 4); }, __LINE__, "values.size() == 4"},
        {[&] { MORV_CHECK(std::max<std::size_t>(values.size(), 2) > 3 && !values.empty()); }, __LINE__,
         "std::max<std::size_t>(values.size(), 2) > 3 && !values.empty()"},
        {[&] { MORV_CHECK((std::is_same_v<float, double>)); }, __LINE__, "(std::is_same_v<float, double>)"},
        {[&] { needs_pairs(values); }, __LINE__, "values.size() % 2 == 0"},
    };
    for (const FailedCheck& c : cases) {
        SCOPED_TRACE(c.condition);
        EXPECT_DEATH(c.run(), "^thread 'main' panicked at [^\n]*check_test\\.cpp:" + std::to_string(c.line) +
                                  ":[0-9]+:\nassertion failed: " + literally(c.condition) + "\n$");
    }
}

TEST(Check, AHoldingConditionIsEvaluatedOnceAndReportsNothing) {
    int evaluations = 0;
    MORV_CHECK(++evaluations == 1);
    needs_pairs(std::vector<float>(4));
    EXPECT_EQ(evaluations, 1);
}

}  // namespace
}  // namespace morv
