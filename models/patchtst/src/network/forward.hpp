// The networks' entry points: the forward passes a program can carry, one per
// dataset in each form, each bound to its own derived table (built_in_unrolled.cpp,
// built_in_looped.cpp, one library each), and the unrolled pass over a table
// derived at run time (table_pass.cpp, the loaded network's). A program entry
// hands its form's table of passes to load; the other form's passes are not
// linked into it.
#pragma once

#include <array>
#include <span>

#include "layout.hpp"
#include "support/float_vector.hpp"

namespace morv::patchtst {

// 2352 values [336][7] in, a new vector of 672 values [96][7] out.
using ForwardPass = FloatVector (*)(std::span<const float> window);

// Indexed by dataset: 0 is ETTh1, 1 is ETTh2.
using ForwardPasses = std::array<ForwardPass, 2>;

// morv-patchtst: dense layers written out, vector kernels.
namespace unrolled {
FloatVector forward_etth1(std::span<const float> window);
FloatVector forward_etth2(std::span<const float> window);
inline constexpr ForwardPasses FORWARD_PASSES{forward_etth1, forward_etth2};
// The same pass over any derived table of this form.
FloatVector forward(Table derived, std::span<const float> window);
}  // namespace unrolled

// morv-patchtst-looped: generic kernel calls and short loops.
namespace looped {
FloatVector forward_etth1(std::span<const float> window);
FloatVector forward_etth2(std::span<const float> window);
inline constexpr ForwardPasses FORWARD_PASSES{forward_etth1, forward_etth2};
}  // namespace looped

}  // namespace morv::patchtst
