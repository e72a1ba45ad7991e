// What a load gave, or the end of the run as the programs end it.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "contract/load_result.hpp"

namespace morv {

// The predictor, or fail(): workers that could not start, or a dataset `data` that is not
// one of `datasets` ("unknown dataset X (expected one of A, B)").
std::unique_ptr<Predictor> predictor_or_fail(LoadResult loaded, std::string_view data,
                                             std::span<const std::string_view> datasets);

}  // namespace morv
