// morv-patchtst: dense layers written out with constant sizes.
#include "cli/src/lib/run.hpp"
#include "models/patchtst/src/lib/descriptor.hpp"
#include "models/patchtst/src/lib/forward.hpp"

int main(int argc, char** argv) {
    using namespace morv::patchtst;
    morv::run(DESCRIPTOR<unrolled::FORWARD_PASSES>, argc, argv);
}
