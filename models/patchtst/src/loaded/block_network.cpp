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
    static constexpr std::align_val_t LINE{64};
    struct Free {
        void operator()(float* p) const { ::operator delete[](p, LINE); }
    };
    std::unique_ptr<float[], Free> values;

    // Through operator new, so that a failed allocation is reported as the process
    // reports any (a program's report, the module's MemoryError).
    explicit AlignedTable(const std::vector<float>& derived)
        : values(static_cast<float*>(::operator new[](TABLE_LEN * sizeof(float), LINE))) {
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
