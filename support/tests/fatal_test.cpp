// The fatal reports: what they print, on which thread, and that they abort.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "support/check.hpp"
#include "support/fatal.hpp"
#include "support/float_vector.hpp"

namespace morv {
namespace {

TEST(FatalDeath, ReportsTheThreadThePlaceAndTheMessage) {
    EXPECT_DEATH(fatal("broken contract"),
                 "^thread 'main' panicked at .*fatal_test.cpp:[0-9]+:[0-9]+:\nbroken contract\n$");
    const std::vector<float> values(3);
    EXPECT_DEATH(at(std::span<const float>(values), 3),
                 "^thread 'main' panicked at .*fatal_test.cpp:[0-9]+:[0-9]+:\nindex out of bounds: the len is 3 but "
                 "the index is 3\n$");
    EXPECT_DEATH(check(values.size() == 4, "values.len() == 4"),
                 "^thread 'main' panicked at .*:[0-9]+:[0-9]+:\nassertion failed: values.len\\(\\) == 4\n$");
}

TEST(FatalDeath, AWorkerThreadIsReportedUnnamed) {
    EXPECT_DEATH(std::thread([] { fatal("on a worker"); }).join(),
                 "^thread '<unnamed>' panicked at .*\non a worker\n$");
}

TEST(FatalDeath, ExhaustedMemoryReportsTheRequestedBytes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reports oversized allocations itself";
#else
    constexpr std::size_t huge = std::size_t{1} << 60;  // floats: 2^62 bytes, more than any machine has
    EXPECT_DEATH(FloatVector::zeros(huge), "^memory allocation of 4611686018427387904 bytes failed\n$");
    // 2^60 is below the overflow limit of uninitialized(), so this reaches malloc and reports the
    // real byte count.
    EXPECT_DEATH(FloatVector::uninitialized(huge), "^memory allocation of 4611686018427387904 bytes failed\n$");
#endif
}

TEST(FloatVector, OwnsExactlyItsLengthAndMovesWithoutCopying) {
    FloatVector empty = FloatVector::zeros(0);
    EXPECT_EQ(empty.data(), nullptr);
    FloatVector zeros = FloatVector::zeros(5);
    for (float v : zeros) {
        // Comparing as floats would not do, because -0 == +0 holds; the bit pattern tells them
        // apart.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0u);  // +0, not -0
    }
    const float* storage = zeros.data();
    FloatVector moved = std::move(zeros);
    // The same address shows that the block changed hands and was not copied.
    EXPECT_EQ(moved.data(), storage);
    EXPECT_EQ(moved.size(), 5u);
    EXPECT_EQ(zeros.size(), 0u);  // NOLINT: the moved-from vector is empty
    const float values[] = {1.5f, -2.0f};
    const FloatVector copy = FloatVector::copy_of(values);
    EXPECT_EQ(copy[0], 1.5f);
    EXPECT_EQ(copy[1], -2.0f);
}

}  // namespace
}  // namespace morv
