// A loaded network for the Python module: the unrolled form's forward pass over a
// built-in table or one derived from a block at run time, and the pool that runs
// it. Safe for several calling threads, and usable in a process forked after it
// was made.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "contract/predictor.hpp"

namespace morv::python {

class Engine {
public:
    // A built-in network by the name the programs' --data takes. An unknown name
    // or threads 0 throws std::invalid_argument; a worker that cannot start
    // throws std::system_error.
    static std::unique_ptr<Engine> built_in(std::string_view name, std::uint64_t threads);

    // The network of a canonical block, checked and derived as the build derives
    // the programs' tables. A block the build would refuse throws
    // std::invalid_argument naming the fault.
    // `network` is what the engine is called by, the block's path.
    static std::unique_ptr<Engine> from_block(std::span<const float> block, std::string network,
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
    // The canonical block a network loaded at run time came from; empty for a built-in one.
    [[nodiscard]] std::span<const float> block() const { return block_; }
    [[nodiscard]] std::uint64_t threads() const { return threads_; }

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

    Engine(std::string network, std::uint64_t threads, Start start);

    std::string network_;
    std::vector<float> block_;
    std::uint64_t threads_;
    Start start_;
    std::unique_ptr<Running> running_;
};

}  // namespace morv::python
