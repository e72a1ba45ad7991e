#include "network_source.hpp"

#include <stdexcept>
#include <string>

#include "cli/fail.hpp"
#include "cli/predictor_or_fail.hpp"
#include "patchtst/src/lib/load_network.hpp"
#include "patchtst/src/lib/network_forward.hpp"
#include "patchtst/src/lib/registry.hpp"
#include "patchtst/src/network/forward.hpp"
#include "support/os_error.hpp"

namespace morv::forecast {
namespace {

[[noreturn]] void fail_on(std::string_view path, std::string_view text) {
    std::string message(path);
    message += ": ";
    message += text;
    fail(message);
}

}  // namespace

std::unique_ptr<Predictor> built_in_or_fail(std::string_view name, std::uint64_t threads) {
    return predictor_or_fail(patchtst::load(name, threads, patchtst::unrolled::FORWARD_PASSES), name,
                             patchtst::DATASET_NAMES);
}

patchtst::NetworkFile network_file_or_fail(std::string_view path) {
    try {
        // A wait cut short by a signal that does not end the process just goes on.
        return patchtst::parse_network_file(patchtst::read_network_bytes(std::string(path), [] {}));
    } catch (const patchtst::FileError& e) {
        fail_on(path, os_error_text(e.os_error));
    } catch (const std::invalid_argument& e) {
        fail_on(path, e.what());
    }
}

std::unique_ptr<Predictor> from_network_or_fail(std::string_view path, const patchtst::NetworkFile& network,
                                                std::uint64_t threads) {
    patchtst::WindowForecast forward;
    try {
        forward = patchtst::network_forward(network.blocks);
    } catch (const std::invalid_argument& e) {
        fail_on(path, e.what());
    }
    // A network read from a file has no dataset to be unknown.
    return predictor_or_fail(patchtst::load_network(std::move(forward), threads), path, {});
}

}  // namespace morv::forecast
