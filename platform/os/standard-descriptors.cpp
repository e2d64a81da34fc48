#include "platform/os/standard-descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kvz::os {

bool ensureStandardDescriptors() {
    bool all = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower ones are open, so the lowest free descriptor is this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            all = false;
            continue;
        }
        if (opened != fd) {
            const bool placed = ::dup2(opened, fd) == fd;
            ::close(opened);
            all = all && placed;
        }
    }
    return all;
}

}  // namespace kvz::os
