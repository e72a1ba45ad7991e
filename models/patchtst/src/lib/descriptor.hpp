// The model family as the driver sees it; both programs carry the same one.
#pragma once

#include "cli/src/lib/model_descriptor.hpp"
#include "models/patchtst/src/lib/dims.hpp"
#include "models/patchtst/src/lib/registry.hpp"

namespace morv::patchtst {

inline constexpr ModelDescriptor DESCRIPTOR{
    .name = "morv-patchtst",
    .datasets = DATASET_NAMES,
    .load = load,
    .input_len = INPUT,
    .output_len = OUTPUT,
};

}  // namespace morv::patchtst
