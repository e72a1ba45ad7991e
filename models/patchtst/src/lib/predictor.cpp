#include "predictor.hpp"

#include <cstring>
#include <string>

#include "dims.hpp"
#include "support/check.hpp"
#include "support/fatal.hpp"
#include "thread_heap.hpp"

namespace morv::patchtst {

void PatchTstPredictor::predict(std::span<const float> x, std::span<float> y) const {
    // Its wording is part of the program's interface: tests and users match it.
    check(x.size() % INPUT == 0 && y.size() == x.size() / INPUT * OUTPUT,
          "x.len() % INPUT == 0 && y.len() == x.len() / INPUT * OUTPUT");
    const std::size_t n = x.size() / INPUT;
    const auto window_step = [&](std::size_t i) {
        const FloatVector r = forward_(x.subspan(i * INPUT, INPUT));
        if (r.size() != OUTPUT) [[unlikely]] {
            fatal("source slice length (" + std::to_string(r.size()) + ") does not match destination slice length (" +
                  std::to_string(OUTPUT) + ")");
        }
        std::memcpy(y.data() + i * OUTPUT, r.data(), OUTPUT * sizeof(float));
    };
    if (!pool_) {
        for (std::size_t i = 0; i < n; ++i) {
            window_step(i);
        }
        return;
    }
    if (n < pool_->worker_count()) {
        // Window i on worker i: the workers prepare(n) readied, so that a small batch
        // on a large pool meets no unprepared heap. Each slot is still written once.
        pool_->on_workers(n, window_step);
        return;
    }
    pool_->for_each_index(n, window_step);
}

void PatchTstPredictor::prepare(std::size_t windows) const {
    if (!pool_) {
        if (windows > 0) {
            prepare_thread_heap();
        }
        return;
    }
    pool_->on_workers(windows, [](std::size_t) { prepare_thread_heap(); });
}

}  // namespace morv::patchtst
