// The datasets whose trained networks the program carries, and loading one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "contract/load_result.hpp"
#include "contract/network_source.hpp"
#include "dims.hpp"
#include "etth1.hpp"
#include "etth2.hpp"
#include "forward.hpp"
#include "predictor.hpp"

namespace morv::patchtst {

// The name both programs print, whichever form they carry.
inline constexpr std::string_view FAMILY_NAME = "morv-patchtst";

// A dataset's position here is its index: 0 selects the ETTh1 network, 1 ETTh2.
inline constexpr std::array<std::string_view, 2> DATASET_NAMES{etth1::NAME, etth2::NAME};
static_assert(DATASET_NAMES.size() == std::tuple_size_v<ForwardPasses>);

// Exact length, bytes compared after folding A-Z to a-z; nothing else is folded.
std::optional<std::size_t> dataset_index(std::string_view name);

// A model of the named dataset, running that dataset's pass of `passes`, whose
// predict runs on the calling thread (threads 1) or on a private pool of
// min(threads, 65535) workers started here. Its prepare readies the computing
// threads' heaps, so that a first window costs what later ones do. An unknown
// name and a thread count of 0 both give UnknownDataset, as the drivers report
// any empty load; no driver gets that far with 0 (each refuses it as a
// command-line error, the module as a ValueError).
LoadResult load(std::string_view dataset, std::uint64_t threads, const ForwardPasses& passes);

// The built-in networks of one form, as a program hands them to the driver:
// windows of seven series forecast 96 steps.
template <const ForwardPasses& PASSES>
inline constexpr NetworkSource BUILT_IN{
    .datasets = DATASET_NAMES,
    .load = [](std::string_view dataset, std::uint64_t threads) { return load(dataset, threads, PASSES); },
    .window_steps = SEQ_LEN,
    .horizon = PRED_LEN,
    .pass_series = N_VARS,
};

}  // namespace morv::patchtst
