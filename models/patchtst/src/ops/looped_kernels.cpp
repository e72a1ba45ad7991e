/*
 * Forwards to the shared kernels, adding only the fixed operand lengths in the signatures.
 */
#include "models/patchtst/src/ops/looped_kernels.hpp"

#include "models/patchtst/src/ops/matmul_heads.hpp"
#include "models/patchtst/src/ops/softmax_rows.hpp"

namespace morv::patchtst::ops::looped {

FloatVector matmul_heads(std::span<const float> a, std::span<const float, HEADS_LEN> b, std::size_t k, std::size_t n) {
    return matmul_heads_simple(a, b, k, n);
}

// The ops:: qualifier is needed: unqualified, the name would find this function again and recurse
// without end.
FloatVector softmax_rows(std::span<const float, SCORES_LEN> x) { return ops::softmax_rows(x); }

FloatVector batch_norm(std::span<const float, HEADS_LEN> x, Channels weight, Channels bias, Channels mean,
                       Channels var) {
    return ops::batch_norm(x, weight, bias, mean, var);
}

}  // namespace morv::patchtst::ops::looped
