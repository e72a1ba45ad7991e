#include "cli/src/lib/process_start.hpp"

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
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace morv
