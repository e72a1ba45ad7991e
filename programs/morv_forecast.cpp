// morv-forecast: any number of series a window, packed seven to a forward pass of
// a built-in network (the unrolled form's) or of a network file read at run time.
#include <optional>

#include "cli/run.hpp"
#include "file_network.hpp"
#include "registry.hpp"
#include "series_packing.hpp"

namespace {

using namespace morv::patchtst;

constexpr morv::NetworkSource SOURCE = [] {
    morv::NetworkSource source = BUILT_IN<unrolled::FORWARD_PASSES>;
    source.for_series = series_predictor;
    source.read_file = read_file_network;
    return source;
}();

}  // namespace

int main(int argc, char** argv) { morv::run("morv-forecast", std::nullopt, SOURCE, argc, argv); }
