// An owning buffer of single-precision floats whose capacity equals its length.
// Move-only; a length of 0 owns no memory. A failed allocation ends the process
// with the out-of-memory report.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "support/fatal.hpp"

namespace morv {

// Holds either a null data_ with len_ 0 or a block from the C heap with its length; the two
// members change together. Only the static factories produce a non-empty vector.
class FloatVector {
public:
    FloatVector() = default;

    // Every value +0, straight from the allocator.
    static FloatVector zeros(std::size_t len) {
        FloatVector v;
        if (len != 0) {
            // calloc checks the product of its arguments for overflow itself, so the explicit test
            // in uninitialized() is not needed here.
            v.data_ = static_cast<float*>(std::calloc(len, sizeof(float)));
            v.check_allocated(len);
        }
        return v;
    }

    // Values unspecified: for buffers that are written completely before being read.
    static FloatVector uninitialized(std::size_t len) {
        FloatVector v;
        if (len != 0) {
            // Without this test the byte count could wrap: 2^62 floats times 4 is 0 in 64 bits,
            // and a tiny block would pass for a huge one. The true size cannot be represented, so
            // the largest value is reported.
            if (len > std::numeric_limits<std::size_t>::max() / sizeof(float)) {
                out_of_memory(std::numeric_limits<std::size_t>::max());
            }
            v.data_ = static_cast<float*>(std::malloc(len * sizeof(float)));
            v.check_allocated(len);
        }
        return v;
    }

    static FloatVector copy_of(std::span<const float> values) {
        FloatVector v = uninitialized(values.size());
        // An empty vector has a null data_, which memcpy must not be given even for 0 bytes.
        if (!values.empty()) {
            std::memcpy(v.data_, values.data(), values.size_bytes());
        }
        return v;
    }

    // The source is left null and empty, so its destructor frees nothing and the block has one
    // owner.
    FloatVector(FloatVector&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), len_(std::exchange(other.len_, 0)) {}
    FloatVector& operator=(FloatVector&& other) noexcept {
        // On self-assignment the free below would release the very block being kept.
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            len_ = std::exchange(other.len_, 0);
        }
        return *this;
    }
    FloatVector(const FloatVector&) = delete;
    FloatVector& operator=(const FloatVector&) = delete;
    ~FloatVector() { std::free(data_); }

    [[nodiscard]] std::size_t size() const { return len_; }
    [[nodiscard]] bool empty() const { return len_ == 0; }
    [[nodiscard]] float* data() { return data_; }
    [[nodiscard]] const float* data() const { return data_; }
    // Indexing is unchecked; at() on the span gives the checked read.
    float& operator[](std::size_t i) { return data_[i]; }
    float operator[](std::size_t i) const { return data_[i]; }
    [[nodiscard]] std::span<float> span() { return {data_, len_}; }
    [[nodiscard]] std::span<const float> span() const { return {data_, len_}; }
    operator std::span<const float>() const { return span(); }  // NOLINT: reads as a slice
    float* begin() { return data_; }
    float* end() { return data_ + len_; }
    const float* begin() const { return data_; }
    const float* end() const { return data_ + len_; }

private:
    // Called only for a non-zero len, since malloc(0) may return null without having failed.
    void check_allocated(std::size_t len) {
        if (data_ == nullptr) {
            out_of_memory(len * sizeof(float));
        }
        len_ = len;
    }

    float* data_ = nullptr;
    std::size_t len_ = 0;
};

}  // namespace morv
