// What load hands back: a model, or its reason for returning none.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "contract/predictor.hpp"

namespace morv {

struct UnknownDataset {};
struct ThreadStartFailure {
    std::uint64_t threads;  // the pool size asked for, after the cap
    int os_error;
};

using LoadResult = std::variant<std::unique_ptr<Predictor>, UnknownDataset, ThreadStartFailure>;

}  // namespace morv
