// What a program entry hands to the driver: the one model family it carries.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "contract/load_result.hpp"

namespace morv {

struct ModelDescriptor {
    std::string_view name;
    std::span<const std::string_view> datasets;
    LoadResult (*load)(std::string_view dataset, std::uint64_t threads);
    std::uint64_t input_len;
    std::uint64_t output_len;
};

}  // namespace morv
