// What load hands back: a model, or its reason for returning none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "contract/predictor.hpp"

namespace morv {

struct UnknownDataset {};
struct ThreadStartFailure {
    std::uint64_t threads;  // the pool size asked for, after the cap
    int os_error;
};
// A network read at run time that cannot run: the fault, naming the member.
struct NetworkFault {
    std::string text;
};

using LoadResult = std::variant<std::unique_ptr<Predictor>, UnknownDataset, ThreadStartFailure, NetworkFault>;

}  // namespace morv
