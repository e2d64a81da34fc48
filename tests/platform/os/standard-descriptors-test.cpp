#include "platform/os/standard-descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool isDevNull(int fd, int accessMode) {
    struct stat null {
    }, st{};
    if (::stat("/dev/null", &null) != 0 || ::fstat(fd, &st) != 0) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    return st.st_rdev == null.st_rdev && S_ISCHR(st.st_mode) && (flags & O_ACCMODE) == accessMode;
}

// In a child with `closed` closed: the helper fills them with /dev/null, leaves the others as
// they were, and what the program opens next (a socket, a file) gets a descriptor above 2.
// The child's exit code names the first check that failed.
int childWith(const std::vector<int>& closed) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int marker = ::open("/dev/zero", O_RDONLY);
        ::dup2(marker, 1);  // an open 1 that is no /dev/null: it must stay
        ::close(marker);
        for (int fd : closed) ::close(fd);
        if (!kvz::os::ensureStandardDescriptors()) ::_exit(10);
        for (int fd = 0; fd <= 2; ++fd) {
            const bool wasClosed = std::find(closed.begin(), closed.end(), fd) != closed.end();
            if (wasClosed && !isDevNull(fd, fd == 0 ? O_RDONLY : O_WRONLY)) ::_exit(11 + fd);
            if (::fcntl(fd, F_GETFD) == -1) ::_exit(14 + fd);
        }
        if (std::find(closed.begin(), closed.end(), 1) == closed.end() && isDevNull(1, O_WRONLY)) ::_exit(17);
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const int file = ::open("/dev/null", O_RDONLY);
        ::_exit(socket > 2 && file > 2 ? 0 : 18);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(StandardDescriptors, ClosedOnesGetDevNullOpenOnesStay) {
    const std::vector<std::vector<int>> rows = {{}, {0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
    for (const auto& closed : rows) {
        SCOPED_TRACE(testing::PrintToString(closed));
        EXPECT_EQ(childWith(closed), 0);
    }
}

}  // namespace
