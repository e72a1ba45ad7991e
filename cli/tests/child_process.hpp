// Runs a program as a child process and collects what it leaves behind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morv::testing {

struct ChildSpec {
    std::vector<std::string> argv;                 // argv[0] is the program path
    std::string cwd;                               // empty: the test's own
    std::map<std::string, std::string> env;        // added to the environment, without MORV_PERF_*
    std::vector<int> inherited_fds;                // kept open in the child under the same numbers
    bool stderr_to_closed_pipe = false;            // standard error is a pipe nobody reads
    std::optional<std::uint64_t> file_size_limit;  // RLIMIT_FSIZE in bytes, as `ulimit -f` sets it
};

struct ChildResult {
    int exit_status = -1;  // -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
    long max_resident_kib = 0;  // the child's peak resident memory
};

ChildResult run_child(const ChildSpec& child);

// `program args...` in the folder `cwd`, with nothing else set.
ChildResult run_program_in(const std::string& cwd, const std::string& program, std::vector<std::string> args);

}  // namespace morv::testing
