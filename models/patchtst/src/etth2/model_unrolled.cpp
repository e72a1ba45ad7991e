#include "models/patchtst/params/tables.hpp"
#include "models/patchtst/src/lib/forward.hpp"
#include "models/patchtst/src/lib/forward_pass.hpp"
#include "models/patchtst/src/ops/kernel_sets.hpp"

namespace morv::patchtst {

FloatVector forward_etth2(std::span<const float> window) {
    return forward_pass<ops::UnrolledKernels, morv_unrolled_etth2>(window);
}

}  // namespace morv::patchtst
