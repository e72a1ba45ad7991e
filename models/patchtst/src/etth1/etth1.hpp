// ETTh1: the network trained on the ETT hourly series ETTh1, carried built in.
// Its tables are derived from params/etth1.bin by the build and embedded read-only,
// one for each form.
#pragma once

#include <string_view>

#include "dims.hpp"

namespace morv::patchtst::etth1 {

inline constexpr std::string_view NAME = "ETTh1";

}  // namespace morv::patchtst::etth1

extern "C" {
extern const float morv_unrolled_etth1[morv::patchtst::TABLE_LEN];
extern const float morv_looped_etth1[morv::patchtst::TABLE_LEN];
}
