// One worker's queue of index ranges waiting to be processed.
//
// The owner pushes and pops at the newest end, so it stays on the neighbouring
// indices it split off last; thieves take the oldest range, which is the biggest
// piece left. Only about log2(n) ranges wait at a time and each index costs far
// more than a lock, so a vector under one mutex is all it needs.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace morv::pool {

// The indices [begin, end) of one job.
struct IndexRange {
    std::size_t begin = 0;
    std::size_t end = 0;

    [[nodiscard]] std::size_t size() const { return end - begin; }
};

// Aligned to its own cache line: every worker locks its own queue for each split.
class alignas(64) RangeDeque {
public:
    void push(IndexRange range) {
        const std::lock_guard lock(mutex_);
        ranges_.push_back(range);
    }

    std::optional<IndexRange> pop_newest() {
        const std::lock_guard lock(mutex_);
        if (ranges_.empty()) {
            return std::nullopt;
        }
        const IndexRange newest = ranges_.back();
        ranges_.pop_back();
        return newest;
    }

    std::optional<IndexRange> steal_oldest() {
        const std::lock_guard lock(mutex_);
        if (ranges_.empty()) {
            return std::nullopt;
        }
        const IndexRange oldest = ranges_.front();
        ranges_.erase(ranges_.begin());
        return oldest;
    }

private:
    std::mutex mutex_;
    std::vector<IndexRange> ranges_;
};

}  // namespace morv::pool
