// ETTh2: the network trained on the ETT hourly series ETTh2, carried built in.
// Its tables are derived from params/etth2.bin by the build and embedded read-only,
// one for each form.
#pragma once

#include <string_view>

#include "dims.hpp"

namespace morv::patchtst::etth2 {

inline constexpr std::string_view NAME = "ETTh2";

}  // namespace morv::patchtst::etth2

extern "C" {
extern const float morv_unrolled_etth2[morv::patchtst::TABLE_LEN];
extern const float morv_looped_etth2[morv::patchtst::TABLE_LEN];
}
