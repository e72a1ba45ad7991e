#include "network_source.hpp"

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "cli/fail.hpp"
#include "patchtst/src/lib/block_file.hpp"
#include "patchtst/src/lib/block_network.hpp"
#include "patchtst/src/lib/load_network.hpp"
#include "patchtst/src/lib/registry.hpp"
#include "patchtst/src/network/forward.hpp"
#include "support/os_error.hpp"

namespace morv::forecast {
namespace {

// The model, or the run ends as the programs end it when a worker cannot start.
std::unique_ptr<Predictor> take_or_fail(LoadResult loaded) {
    if (const auto* failure = std::get_if<ThreadStartFailure>(&loaded)) {
        fail("cannot start " + std::to_string(failure->threads) + " worker threads: " +
             os_error_text(failure->os_error));
    }
    return std::move(std::get<std::unique_ptr<Predictor>>(loaded));
}

[[noreturn]] void fail_on(std::string_view path, std::string_view text) {
    std::string message(path);
    message += ": ";
    message += text;
    fail(message);
}

}  // namespace

std::unique_ptr<Predictor> built_in_or_fail(std::string_view name, std::uint64_t threads) {
    LoadResult loaded = patchtst::load(name, threads, patchtst::unrolled::FORWARD_PASSES);
    if (std::holds_alternative<UnknownDataset>(loaded)) {
        std::string known;
        for (const std::string_view n : patchtst::DATASET_NAMES) {
            known += (known.empty() ? "" : ", ") + std::string(n);
        }
        std::string message = "unknown dataset ";
        message += name;
        fail(message + " (expected one of " + known + ")");
    }
    return take_or_fail(std::move(loaded));
}

std::unique_ptr<Predictor> from_block_or_fail(std::string_view path, std::uint64_t threads) {
    patchtst::WindowForecast forward;
    try {
        // A wait cut short by a signal that does not end the process just goes on.
        const std::vector<float> block = patchtst::read_block_file(std::string(path), [] {});
        forward = patchtst::block_forward(block);
    } catch (const patchtst::FileError& e) {
        fail_on(path, os_error_text(e.os_error));
    } catch (const std::invalid_argument& e) {
        fail_on(path, e.what());
    }
    return take_or_fail(patchtst::load_network(std::move(forward), threads));
}

}  // namespace morv::forecast
