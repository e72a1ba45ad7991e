/*
 * Binds the looped ETTh1 table to the looped kernels; both table forms have one length, so a
 * mismatched pair would still compile.
 */
#include "patchtst/params/tables.hpp"
#include "patchtst/src/network/forward.hpp"
#include "patchtst/src/network/forward_pass.hpp"
#include "patchtst/src/ops/kernel_set_looped.hpp"

namespace morv::patchtst::looped {

FloatVector forward_etth1(std::span<const float> window) {
    return forward_pass<ops::LoopedKernels>(Table(morv_looped_etth1), window);
}

}  // namespace morv::patchtst::looped
