#include "linear.hpp"

namespace morv::patchtst::ops {

FloatVector linear(std::span<const float> x, std::span<const float> w, std::span<const float> bias, std::size_t rows,
                   std::size_t inner, std::size_t cols) {
    FloatVector out = FloatVector::zeros(rows * cols);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < inner; ++k) {
                const float xv = at(x, i * inner + k);
                const float wv = at(w, j * inner + k);
                sum = sum + xv * wv;
            }
            const float b = at(bias, j);
            const std::size_t to = i * cols + j;
            if (to >= out.size()) [[unlikely]] {
                index_out_of_bounds(out.size(), to);
            }
            out[to] = sum + b;
        }
    }
    return out;
}

}  // namespace morv::patchtst::ops
