/*
 * Puts the separator before each name but the first, so an empty list gives an empty text.
 */
#include "cli/joined.hpp"

namespace morv {

std::string joined(std::span<const std::string_view> names, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            text += separator;
        }
        text += names[i];
    }
    return text;
}

}  // namespace morv
