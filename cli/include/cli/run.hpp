// The driver: parse, read, load, timed phase, summary, write, exit.
#pragma once

#include "contract/model_descriptor.hpp"

namespace morv {

// Never returns: ends the process with status 0, 1 (runtime failure) or 2 (usage).
[[noreturn]] void run(const ModelDescriptor& model, int argc, char** argv);

}  // namespace morv
