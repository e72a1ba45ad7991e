/*
 * Pairs the unrolled ETTh2 table with the unrolled kernels, since dense weights are stored
 * transposed in this form but not in the looped one.
 */
#include "patchtst/params/tables.hpp"
#include "patchtst/src/network/forward.hpp"
#include "patchtst/src/network/forward_pass.hpp"
#include "patchtst/src/ops/kernel_set_unrolled.hpp"

namespace morv::patchtst::unrolled {

FloatVector forward_etth2(std::span<const float> window) {
    return forward_pass<ops::UnrolledKernels>(Table(morv_unrolled_etth2), window);
}

}  // namespace morv::patchtst::unrolled
