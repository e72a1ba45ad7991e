// The built-in networks in the unrolled form (morv-patchtst, morv-forecast --data).
#include "etth1.hpp"
#include "etth2.hpp"
#include "forward.hpp"
#include "forward_pass.hpp"
#include "kernel_set_unrolled.hpp"

namespace morv::patchtst::unrolled {

FloatVector forward_etth1(std::span<const float> window) {
    return forward_pass<ops::UnrolledKernels>(Table(morv_unrolled_etth1), window);
}

FloatVector forward_etth2(std::span<const float> window) {
    return forward_pass<ops::UnrolledKernels>(Table(morv_unrolled_etth2), window);
}

}  // namespace morv::patchtst::unrolled
