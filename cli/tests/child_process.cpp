#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace morv::testing {
namespace {

// Reads errno, so it must come directly after the call it judges.
void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& added) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        const std::string name(text.substr(0, text.find('=')));
        // An inherited MORV_PERF_ variable could start a handshake the test did not ask for; names
        // in added are skipped so that none appears twice.
        if (name.starts_with("MORV_PERF_") || added.contains(name)) {
            continue;
        }
        env.emplace_back(text);
    }
    for (const auto& [name, value] : added) {
        env.push_back(name + "=" + value);
    }
    return env;
}

// The pointers lead into texts, which must outlive them unchanged; execve needs the null at the
// end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Reads both pipes to their ends.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = err_fd >= 0 ? 2 : 1;
    if (err_fd < 0) {
        fds[1].fd = -1;
    }
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            require(errno == EINTR, "poll");
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up sets revents even without POLLIN, and the read below then finds the end of
            // file. poll() ignores negative descriptors.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

ChildResult run_child(const ChildSpec& child) {
    // Everything the child needs is prepared before fork: after it only system calls are made.
    std::vector<std::string> args = child.argv;
    std::vector<std::string> env = child_environment(child.env);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these pipe ends out of the program; the copies dup2 makes below do not
    // carry the flag.
    require(::pipe2(out_pipe, O_CLOEXEC) == 0, "pipe2");
    require(::pipe2(err_pipe, O_CLOEXEC) == 0, "pipe2");
    // With no reader left, the program's writes to standard error fail; the -1 makes drain() leave
    // this pipe out.
    if (child.stderr_to_closed_pipe) {
        ::close(err_pipe[0]);
        err_pipe[0] = -1;
    }
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    require(null_fd >= 0, "open /dev/null");

    const pid_t pid = ::fork();
    require(pid >= 0, "fork");
    // Status 126 means that the setup failed and 127 that execve did. _exit skips the exit
    // handlers and stream buffers copied from the test process.
    if (pid == 0) {
        // The test process ignores SIGPIPE; the child starts with the default like any program.
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGXFSZ, SIG_DFL);
        if (child.file_size_limit) {
            const rlimit limit{*child.file_size_limit, *child.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                ::_exit(126);
            }
        }
        if (::dup2(null_fd, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) {
            ::_exit(126);
        }
        for (const int fd : child.inherited_fds) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) {
                ::_exit(126);
            }
        }
        if (!child.cwd.empty() && ::chdir(child.cwd.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    ::close(null_fd);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ChildResult result;
    // Draining comes before waiting: a child that has filled a pipe blocks until somebody reads
    // it, so waiting first might never end.
    drain(out_pipe[0], err_pipe[0], result.out, result.err);

    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        require(errno == EINTR, "wait4");
    }
    result.max_resident_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ChildResult run_program_in(const std::string& cwd, const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    ChildSpec child;
    child.argv = std::move(args);
    child.cwd = cwd;
    return run_child(child);
}

}  // namespace morv::testing
