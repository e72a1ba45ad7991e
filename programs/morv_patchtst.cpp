// morv-patchtst: dense layers written out with constant sizes.
#include "cli/run.hpp"
#include "dims.hpp"
#include "registry.hpp"

int main(int argc, char** argv) {
    using namespace morv::patchtst;
    morv::run(FAMILY_NAME, morv::SeriesShape{.series = N_VARS, .horizon = PRED_LEN}, BUILT_IN<unrolled::FORWARD_PASSES>,
              argc, argv);
}
