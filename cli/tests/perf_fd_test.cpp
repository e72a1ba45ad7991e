/*
 * Checks how descriptor numbers are read from text. One table of signed 32-bit decimals drives
 * both parse_fd, which gets the text directly, and env_fd, which finds it in an environment
 * variable, so the two cannot drift apart.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/perf_control.hpp"

namespace morv {
namespace {

struct FdCase {
    std::string_view text;
    std::optional<std::int32_t> value;
};

// Unlike parse_unsigned, a single minus is accepted here, so "-0" gives 0 and "-1" gives -1.
const FdCase FD_CASES[] = {
    {"0", 0},
    {"5", 5},
    {"+5", 5},
    {"-1", -1},
    {"-0", 0},
    {"007", 7},
    {"2147483647", 2147483647},
    {"-2147483648", INT32_MIN},
    {"2147483648", std::nullopt},
    {"-2147483649", std::nullopt},
    {"4294967301", std::nullopt},  // 2^32 + 5: must not wrap to 5
    {"99999999999999999999", std::nullopt},
    {"", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"+-5", std::nullopt},
    {"--5", std::nullopt},
    {" 5", std::nullopt},
    {"5 ", std::nullopt},
    {"5\n", std::nullopt},
    {"0x5", std::nullopt},
    {"5a", std::nullopt},
    {"1.0", std::nullopt},
};

TEST(ParseFd, AcceptsSigned32BitDecimalsOnly) {
    for (const FdCase& c : FD_CASES) {
        EXPECT_EQ(parse_fd(c.text), c.value) << "text: \"" << c.text << '"';
    }
}

TEST(EnvFd, ReadsTheVariableWithTheSameRule) {
    constexpr const char* name = "MORV_CLI_TEST_FD";
    ::unsetenv(name);
    // A missing variable and one set to the empty text both give nullopt; the table's "" row
    // covers the second.
    EXPECT_EQ(env_fd(name), std::nullopt) << "missing variable";
    for (const FdCase& c : FD_CASES) {
        // The last argument makes setenv overwrite the previous case's value.
        ASSERT_EQ(::setenv(name, std::string(c.text).c_str(), 1), 0);
        EXPECT_EQ(env_fd(name), c.value) << "value: \"" << c.text << '"';
    }
    ::unsetenv(name);
}

}  // namespace
}  // namespace morv
