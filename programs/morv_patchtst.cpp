// morv-patchtst: dense layers written out with constant sizes.
#include "cli/src/lib/run.hpp"
#include "models/patchtst/src/lib/descriptor.hpp"

int main(int argc, char** argv) { morv::run(morv::patchtst::DESCRIPTOR, argc, argv); }
