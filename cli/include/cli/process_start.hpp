// What the process needs before the driver does anything.
#pragma once

namespace morv {

// Reopens any of descriptors 0, 1 and 2 that is closed on /dev/null, so that no file the run
// opens takes their place, and ignores SIGPIPE, so that a closed reader shows as an error.
void prepare_process();

}  // namespace morv
