// A loaded network for the Python module: the unrolled form's forward pass over a
// built-in table or over the tables derived from a network file's members at run
// time, and the pool that runs it. Safe for several calling threads, and usable
// in a process forked after it was made.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "contract/predictor.hpp"
#include "network_transform.hpp"

namespace morv::python {

class Engine {
public:
    // A built-in network by the name the programs' --data takes. An unknown name
    // or threads 0 throws std::invalid_argument; a worker that cannot start
    // throws std::system_error.
    static std::unique_ptr<Engine> built_in(std::string_view name, std::uint64_t threads);

    // The network of a network file's bytes, each member checked and derived as
    // the build derives the programs' tables. Bytes that hold no network, or a
    // member the build would refuse, throw std::invalid_argument naming the fault.
    // `network` is what the engine is called by, the file's path.
    static std::unique_ptr<Engine> from_network_file(std::vector<std::byte> file, std::string network,
                                                     std::uint64_t threads);

    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // After a fork, starts this process's own model (the workers stay behind in
    // the parent). One caller at a time: the module calls it holding the GIL.
    void follow_fork();

    // y [n][96][7] from x [n][336][7]; y.size() must be x.size() / 2352 * 672.
    // Callers on a pool are served one at a time. follow_fork() first.
    void predict(std::span<const float> x, std::span<float> y);

    [[nodiscard]] const std::string& network() const { return network_; }
    // The whole network file a network loaded at run time came from; empty for a built-in one.
    [[nodiscard]] std::span<const std::byte> file() const { return file_; }
    [[nodiscard]] std::uint64_t threads() const { return threads_; }
    // The steps the network was trained for: no forecast goes past them.
    [[nodiscard]] std::size_t horizon() const { return horizon_; }
    [[nodiscard]] std::size_t members() const { return members_; }
    // The network file's record as stored; empty for a built-in network.
    [[nodiscard]] const std::string& record() const { return record_; }
    // What the members read: the windows' values, or their logarithms.
    [[nodiscard]] patchtst::NetworkTransform transform() const { return transform_; }

private:
    using Start = std::function<std::unique_ptr<Predictor>()>;

    // What belongs to the process that made it: the model with its workers, and
    // the lock that serialises its callers.
    struct Running {
        Running(pid_t owner, std::unique_ptr<Predictor> started) : pid(owner), model(std::move(started)) {}
        pid_t pid;
        std::unique_ptr<Predictor> model;
        std::mutex busy;
    };

    Engine(std::string network, std::size_t horizon, std::uint64_t threads, Start start);

    std::string network_;
    std::vector<std::byte> file_;
    std::size_t horizon_ = 0;
    std::size_t members_ = 1;
    std::string record_;
    patchtst::NetworkTransform transform_ = patchtst::NetworkTransform::none;
    std::uint64_t threads_;
    Start start_;
    std::unique_ptr<Running> running_;
};

}  // namespace morv::python
