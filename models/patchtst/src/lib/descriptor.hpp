// The model family as the driver sees it. Each program entry makes its own
// descriptor around a load that hands over its form's forward passes.
#pragma once

#include "cli/src/lib/model_descriptor.hpp"
#include "models/patchtst/src/lib/dims.hpp"
#include "models/patchtst/src/lib/forward.hpp"
#include "models/patchtst/src/lib/registry.hpp"

namespace morv::patchtst {

template <const ForwardPasses& PASSES>
LoadResult load_form(std::string_view dataset, std::uint64_t threads) {
    return load(dataset, threads, PASSES);
}

// Both programs print the same name.
template <const ForwardPasses& PASSES>
inline constexpr ModelDescriptor DESCRIPTOR{
    .name = "morv-patchtst",
    .datasets = DATASET_NAMES,
    .load = load_form<PASSES>,
    .input_len = INPUT,
    .output_len = OUTPUT,
};

}  // namespace morv::patchtst
