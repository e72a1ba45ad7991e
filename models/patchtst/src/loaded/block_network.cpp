#include "block_network.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "derive.hpp"
#include "forward.hpp"

namespace morv::patchtst {
namespace {

// A derived table on a cache-line boundary, as the programs' built-in tables lie.
struct AlignedTable {
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };
    std::unique_ptr<float[], Free> values;

    explicit AlignedTable(const std::vector<float>& derived)
        : values(static_cast<float*>(std::aligned_alloc(64, TABLE_LEN * sizeof(float)))) {
        if (!values) {
            throw std::bad_alloc();
        }
        std::copy(derived.begin(), derived.end(), values.get());
    }
};

}  // namespace

WindowForecast block_forward(std::span<const float> block) {
    if (const auto fault = block_fault(block)) {
        throw std::invalid_argument(*fault);
    }
    const auto table = std::make_shared<const AlignedTable>(
        derive_table(std::span<const float, PARAM_COUNT>(block.data(), PARAM_COUNT), TableForm::unrolled));
    return [table](std::span<const float> window) {
        return unrolled::forward(Table(table->values.get(), TABLE_LEN), window);
    };
}

}  // namespace morv::patchtst
