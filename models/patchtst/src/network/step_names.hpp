// The names of the forward pass's steps, as a probe sees them: the pass keeps
// each step's buffer under its name, and the step profile finds the inputs of
// the softmax and of GELU by them and prints them. A renamed constant fails to
// build where it is used instead of quietly matching nothing.
#pragma once

#include <string_view>

namespace morv::patchtst::step_name {

// Instance normalisation.
inline constexpr std::string_view WINDOW_BY_VARIABLE = "window by variable";
inline constexpr std::string_view WINDOW_BY_TIME = "window by time";
inline constexpr std::string_view MEAN = "mean";
inline constexpr std::string_view STD = "std";
inline constexpr std::string_view CENTRED = "centred";
inline constexpr std::string_view NORMALISED = "normalised";

// Patching and patch embedding.
inline constexpr std::string_view SERIES = "series";
inline constexpr std::string_view PADDED = "padded";
inline constexpr std::string_view PATCHES = "patches";
inline constexpr std::string_view PATCHES_TRANSPOSED = "patches transposed";
inline constexpr std::string_view PATCH_ROWS = "patch rows";
inline constexpr std::string_view PATCH_PROJECTION = "patch projection";
inline constexpr std::string_view TOKENS = "tokens";

// Each encoder layer; the profile adds the three layers' times together.
inline constexpr std::string_view Q = "q";
inline constexpr std::string_view Q_HEADS = "q heads";
inline constexpr std::string_view K = "k";
inline constexpr std::string_view K_HEADS = "k heads";
inline constexpr std::string_view V = "v";
inline constexpr std::string_view V_HEADS = "v heads";
inline constexpr std::string_view RAW_SCORES = "raw scores";
inline constexpr std::string_view SCALED_SCORES = "scaled scores";
inline constexpr std::string_view SUMMED_SCORES = "summed scores";
inline constexpr std::string_view ATTENTION_WEIGHTS = "attention weights";
inline constexpr std::string_view HEAD_OUTPUTS = "head outputs";
inline constexpr std::string_view MERGED_HEADS = "merged heads";
inline constexpr std::string_view OUTPUT_PROJECTION = "output projection";
inline constexpr std::string_view RESIDUAL_1 = "residual 1";
inline constexpr std::string_view RESIDUAL_1_BY_CHANNEL = "residual 1 by channel";
inline constexpr std::string_view NORM_1 = "norm 1";
inline constexpr std::string_view NORM_1_BY_TOKEN = "norm 1 by token";
inline constexpr std::string_view FEED_FORWARD_1 = "feed-forward 1";
inline constexpr std::string_view GELU = "gelu";
inline constexpr std::string_view FEED_FORWARD_2 = "feed-forward 2";
inline constexpr std::string_view RESIDUAL_2 = "residual 2";
inline constexpr std::string_view RESIDUAL_2_BY_CHANNEL = "residual 2 by channel";
inline constexpr std::string_view NORM_2 = "norm 2";
inline constexpr std::string_view NORM_2_BY_TOKEN = "norm 2 by token";

// Flatten head and de-normalisation.
inline constexpr std::string_view FLATTENED = "flattened";
inline constexpr std::string_view HEAD = "head";
inline constexpr std::string_view HEAD_BY_TIME = "head by time";
inline constexpr std::string_view TIMES_STD = "times std";
inline constexpr std::string_view PLUS_MEAN = "plus mean";
inline constexpr std::string_view FORECAST_BY_VARIABLE = "forecast by variable";
inline constexpr std::string_view FORECAST_BY_TIME = "forecast by time";

}  // namespace morv::patchtst::step_name
