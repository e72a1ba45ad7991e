// morv-patchtst-looped: the same network as a sequence of generic kernel calls.
#include "cli/src/lib/run.hpp"
#include "models/patchtst/src/lib/descriptor.hpp"
#include "models/patchtst/src/lib/forward.hpp"

int main(int argc, char** argv) {
    using namespace morv::patchtst;
    morv::run(DESCRIPTOR<looped::FORWARD_PASSES>, argc, argv);
}
