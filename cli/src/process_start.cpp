#include "cli/process_start.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace morv {

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is taken, which is this one since the ones below are open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) {
            std::abort();  // without standard error there is nowhere to report it
        }
    }
    // A write past a closed pipe or past the file-size limit fails with EPIPE or
    // EFBIG and is reported like any other failed write, instead of killing the run.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace morv
