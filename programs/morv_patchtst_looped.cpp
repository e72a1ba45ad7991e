// morv-patchtst-looped: the same network as a sequence of generic kernel calls.
#include "cli/src/lib/run.hpp"
#include "models/patchtst/src/lib/descriptor.hpp"

int main(int argc, char** argv) { morv::run(morv::patchtst::DESCRIPTOR, argc, argv); }
