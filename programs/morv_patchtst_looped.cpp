// morv-patchtst-looped: the same network as a sequence of generic kernel calls.
#include <cstdint>
#include <string_view>

#include "cli/run.hpp"
#include "contract/model_descriptor.hpp"
#include "patchtst/src/network/dims.hpp"
#include "patchtst/src/network/forward.hpp"
#include "patchtst/src/lib/registry.hpp"

namespace {

using namespace morv::patchtst;

// Fixes the third argument of the shared loader to the looped passes, which leaves the
// two-argument signature that the descriptor's .load field is filled with.
morv::LoadResult load_looped(std::string_view dataset, std::uint64_t threads) {
    return load(dataset, threads, looped::FORWARD_PASSES);
}

constexpr morv::ModelDescriptor MODEL{
    .name = FAMILY_NAME,
    .datasets = DATASET_NAMES,
    .load = load_looped,
    .input_len = INPUT,
    .output_len = OUTPUT,
};

}  // namespace

// Everything specific to this program is in MODEL; the command line goes to run() untouched.
int main(int argc, char** argv) { morv::run(MODEL, argc, argv); }
