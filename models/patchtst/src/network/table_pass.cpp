// The unrolled pass over a table derived at run time from a block (the loaded
// networks of morv-forecast --params and the Python module).
#include "forward.hpp"
#include "forward_pass.hpp"
#include "kernel_set_unrolled.hpp"

namespace morv::patchtst::unrolled {

FloatVector forward(Table derived, std::span<const float> window) {
    return forward_pass<ops::UnrolledKernels>(derived, window);
}

}  // namespace morv::patchtst::unrolled
