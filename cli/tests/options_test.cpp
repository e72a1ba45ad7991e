/*
 * Runs parse_unsigned over a table of texts, each paired with the 64-bit value it must give or
 * with nullopt when the text must be refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/options.hpp"

namespace morv {
namespace {

// nullopt stands for refused text, which keeps a refusal apart from a parsed 0.
struct UnsignedCase {
    std::string_view text;
    std::optional<std::uint64_t> value;
};

TEST(ParseUnsigned, AcceptsPlainDecimalsWithOnePlusAndRejectsTheRest) {
    constexpr std::uint64_t max = UINT64_MAX;
    // Leading zeros do not count towards the limit, so a 24-character text still gives max. Past
    // it, ...616 and ...620 are one and five too many, and 184467440737095516150 is max with one
    // more digit appended.
    const UnsignedCase cases[] = {
        {"0", 0},
        {"1", 1},
        {"8", 8},
        {"+8", 8},
        {"008", 8},
        {"+0", 0},
        {"18446744073709551615", max},
        {"000018446744073709551615", max},
        {"18446744073709551610", max - 5},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"++8", std::nullopt},
        {"+-8", std::nullopt},
        {"1.5", std::nullopt},
        {"8 ", std::nullopt},
        {" 8", std::nullopt},
        {"8\n", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"8a", std::nullopt},
        {"18446744073709551616", std::nullopt},  // 2^64
        {"18446744073709551620", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"184467440737095516150", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
    };
    for (const UnsignedCase& c : cases) {
        EXPECT_EQ(parse_unsigned(c.text), c.value) << "text: \"" << c.text << '"';
    }
}

}  // namespace
}  // namespace morv
