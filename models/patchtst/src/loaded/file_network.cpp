#include "file_network.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include "load_network.hpp"
#include "network_file.hpp"
#include "network_forward.hpp"
#include "network_transform.hpp"
#include "support/os_error.hpp"

namespace morv::patchtst {

std::variant<FileNetwork, FileFault> read_file_network(std::string_view path) {
    std::shared_ptr<const NetworkFile> file;
    try {
        // A wait cut short by a signal that does not end the process just goes on.
        file = std::make_shared<const NetworkFile>(parse_network_file(read_network_bytes(std::string(path), [] {})));
    } catch (const FileError& e) {
        return FileFault{os_error_text(e.os_error)};
    } catch (const std::invalid_argument& e) {
        return FileFault{e.what()};
    }
    const NetworkTransform transform = file->transform;
    return FileNetwork{
        .horizon = file->horizon,
        .members = file->members(),
        .unreadable = [transform](std::span<const float> values) -> std::optional<Unreadable> {
            const std::optional<std::size_t> at = first_unreadable(values, transform);
            if (!at) {
                return std::nullopt;
            }
            return Unreadable{.index = *at, .why = std::string(unreadable_why(transform))};
        },
        // The pass keeps only the tables derived from the blocks, which go with the FileNetwork.
        .load = [file](std::uint64_t threads) -> LoadResult {
            WindowForecast forward;
            try {
                forward = transformed(network_forward(file->blocks), file->transform);
            } catch (const std::invalid_argument& e) {
                return NetworkFault{e.what()};
            }
            return load_network(std::move(forward), threads);
        },
    };
}

}  // namespace morv::patchtst
