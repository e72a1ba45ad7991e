#include "registry.hpp"

#include <algorithm>

#include "model_start.hpp"

namespace morv::patchtst {
namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::size_t> dataset_index(std::string_view name) {
    for (std::size_t i = 0; i < DATASET_NAMES.size(); ++i) {
        const std::string_view entry = DATASET_NAMES[i];
        // Lengths are compared first, so std::equal cannot run past the end of entry.
        if (name.size() == entry.size() &&
            std::equal(name.begin(), name.end(), entry.begin(), [](char a, char b) { return fold(a) == fold(b); })) {
            return i;
        }
    }
    return std::nullopt;
}

LoadResult load(std::string_view dataset, std::uint64_t threads, const ForwardPasses& passes) {
    const std::optional<std::size_t> index = dataset_index(dataset);
    // Zero threads gets the same answer as an unknown name.
    if (!index || threads == 0) {
        return UnknownDataset{};
    }
    return start_model(index, passes[*index], threads);
}

}  // namespace morv::patchtst
