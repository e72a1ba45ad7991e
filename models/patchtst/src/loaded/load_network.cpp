#include "load_network.hpp"

#include <optional>

#include "model_start.hpp"
#include "support/check.hpp"

namespace morv::patchtst {

LoadResult load_network(WindowForecast forward, std::uint64_t threads) {
    MORV_CHECK(threads > 0);
    return start_model(std::nullopt, std::move(forward), threads);
}

}  // namespace morv::patchtst
