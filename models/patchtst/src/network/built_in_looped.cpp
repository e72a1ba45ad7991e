// The built-in networks in the looped form (morv-patchtst-looped).
#include "etth1.hpp"
#include "etth2.hpp"
#include "forward.hpp"
#include "forward_pass.hpp"
#include "kernel_set_looped.hpp"

namespace morv::patchtst::looped {

FloatVector forward_etth1(std::span<const float> window) {
    return forward_pass<ops::LoopedKernels>(Table(morv_looped_etth1), window);
}

FloatVector forward_etth2(std::span<const float> window) {
    return forward_pass<ops::LoopedKernels>(Table(morv_looped_etth2), window);
}

}  // namespace morv::patchtst::looped
