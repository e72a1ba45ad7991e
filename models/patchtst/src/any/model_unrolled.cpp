/*
 * Runs the shared pass with the unrolled kernels over a table the caller supplies, which must be
 * in the unrolled form.
 */
#include "patchtst/src/network/forward.hpp"
#include "patchtst/src/network/forward_pass.hpp"
#include "patchtst/src/ops/kernel_set_unrolled.hpp"

namespace morv::patchtst::unrolled {

FloatVector forward(Table derived, std::span<const float> window) {
    return forward_pass<ops::UnrolledKernels>(derived, window);
}

}  // namespace morv::patchtst::unrolled
