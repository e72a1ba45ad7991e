// Rearranging a canonical parameter block into the table a forward pass reads.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dims.hpp"

namespace morv::patchtst {

enum class TableForm {
    looped,    // canonical order without the scales, statistics beside their normalisation
    unrolled,  // as looped, but every dense layer stores its bias first and its weight transposed
};

// Why a canonical block cannot be derived, or none: it must hold exactly 81,923
// values, all finite, store the attention scale 0.5 in every layer and only
// positive running variances.
std::optional<std::string> block_fault(std::span<const float> block);

std::vector<float> derive_table(std::span<const float, PARAM_COUNT> block, TableForm form);

}  // namespace morv::patchtst
