// Names in one text, as the messages and usage texts list them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace morv {

// "a, b, c" for separator ", ".
std::string joined(std::span<const std::string_view> names, std::string_view separator);

}  // namespace morv
