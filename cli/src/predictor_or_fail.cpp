/*
 * Hands out the predictor of a successful load, or ends the run through fail() with a message that
 * says why there is none.
 */
#include "cli/predictor_or_fail.hpp"

#include <string>
#include <variant>

#include "cli/fail.hpp"
#include "cli/joined.hpp"
#include "support/os_error.hpp"

namespace morv {

std::unique_ptr<Predictor> predictor_or_fail(LoadResult loaded, std::string_view data,
                                             std::span<const std::string_view> datasets) {
    if (auto* predictor = std::get_if<std::unique_ptr<Predictor>>(&loaded)) {
        return std::move(*predictor);
    }
    if (const auto* failure = std::get_if<ThreadStartFailure>(&loaded)) {
        fail("cannot start " + std::to_string(failure->threads) + " worker threads: " +
             os_error_text(failure->os_error));
    }
    // Reached for whatever the two branches above did not take, so a further kind of LoadResult
    // would need its own branch.
    std::string message = "unknown dataset ";
    message += data;
    message += " (expected one of " + joined(datasets, ", ") + ")";
    fail(message);
}

}  // namespace morv
