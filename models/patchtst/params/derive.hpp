// Rearranging a canonical parameter block into the table a forward pass reads.
#pragma once

#include <span>
#include <vector>

#include "patchtst/src/lib/dims.hpp"

namespace morv::patchtst {

enum class TableForm {
    looped,    // canonical order without the scales, statistics beside their normalisation
    unrolled,  // as looped, but every dense layer stores its bias first and its weight transposed
};

std::vector<float> derive_table(std::span<const float, PARAM_COUNT> block, TableForm form);

}  // namespace morv::patchtst
