// The derived tables embedded in the program, one pair per table form.
#pragma once

#include "patchtst/src/network/dims.hpp"

extern "C" {
extern const float morv_unrolled_etth1[morv::patchtst::TABLE_LEN];
extern const float morv_unrolled_etth2[morv::patchtst::TABLE_LEN];
extern const float morv_looped_etth1[morv::patchtst::TABLE_LEN];
extern const float morv_looped_etth2[morv::patchtst::TABLE_LEN];
}
