// The programs' operator new: a request no heap can meet ends in the
// out-of-memory report with the bytes asked for, in every throwing form; the
// nothrow forms hand back null for their callers to do without.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace {

// 2^62 bytes: more than any machine has, and no overflow when rounded up to an alignment.
constexpr std::size_t HUGE_REQUEST = std::size_t{1} << 62;
constexpr std::align_val_t LINE{64};

// Only the address is kept, so that the call is not optimised away.
volatile std::uintptr_t kept = 0;
void keep(void* block) { kept = reinterpret_cast<std::uintptr_t>(block); }

TEST(OperatorNewDeath, AFailedRequestIsReportedWithItsBytesInEveryForm) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator reports oversized requests itself";
#else
    const std::string report = "^memory allocation of 4611686018427387904 bytes failed\n$";
    EXPECT_DEATH(keep(::operator new(HUGE_REQUEST)), report);
    EXPECT_DEATH(keep(::operator new[](HUGE_REQUEST)), report);
    EXPECT_DEATH(keep(::operator new(HUGE_REQUEST, LINE)), report);
    EXPECT_DEATH(keep(::operator new[](HUGE_REQUEST, LINE)), report);
    // What a container asks for goes the same way.
    EXPECT_DEATH(std::string(HUGE_REQUEST - 1, 'x'), report);
#endif
}

TEST(OperatorNew, TheNothrowFormsReturnNullAndTheRestServe) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator reports oversized requests itself";
#else
    EXPECT_EQ(::operator new(HUGE_REQUEST, std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](HUGE_REQUEST, std::nothrow), nullptr);
    EXPECT_EQ(::operator new(HUGE_REQUEST, LINE, std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](HUGE_REQUEST, LINE, std::nothrow), nullptr);
#endif
    void* aligned = ::operator new(100, LINE);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 64, 0u);
    ::operator delete(aligned, LINE);
    void* empty = ::operator new(0);
    void* other = ::operator new(0);
    EXPECT_NE(empty, nullptr);
    EXPECT_NE(empty, other);  // each request its own block, even of no bytes
    ::operator delete(empty);
    ::operator delete(other);
}

}  // namespace
