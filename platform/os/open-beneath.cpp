/*
 * Opens a path below dirfd by one openat2 call, or name by name once the kernel has answered
 * ENOSYS. Both routes pass the path through splitNames, so they refuse the same paths with EXDEV,
 * and noOpenat2 carries the kernel's answer to later calls.
 */
#include "platform/os/open-beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace kvz::os {

namespace {

// The names of `relative`; false for "..", an empty name inside or a leading "/".
bool splitNames(const std::string& relative, std::vector<std::string>& names) {
    if (relative.empty() || relative == ".") return true;
    size_t pos = 0;
    // The <= lets a trailing slash yield a last empty name: for "a/" pos reaches 2, the size, and
    // the path is refused.
    while (pos <= relative.size()) {
        size_t end = relative.find('/', pos);
        if (end == std::string::npos) end = relative.size();
        const std::string name = relative.substr(pos, end - pos);
        if (name.empty() || name == "..") return false;
        if (name != ".") names.push_back(name);
        pos = end + 1;
    }
    return true;
}

// Guards no other data, so relaxed order is enough; threads racing here at worst each make one
// more failing call.
std::atomic<bool> noOpenat2{false};

}  // namespace

int openBeneathByWalk(int dirfd, const std::string& relative, int flags, mode_t mode) {
    std::vector<std::string> names;
    if (!splitNames(relative, names)) {
        errno = EXDEV;
        return -1;
    }
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (names.empty()) return ::openat(dirfd, ".", flags & ~O_NOFOLLOW, mode);
    int at = dirfd;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        const int next = ::openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        // dirfd belongs to the caller and stays open; close may overwrite errno, hence saved.
        if (at != dirfd) ::close(at);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        at = next;
    }
    const int fd = ::openat(at, names.back().c_str(), flags, mode);
    const int saved = errno;
    if (at != dirfd) ::close(at);
    errno = saved;
    return fd;
}

int openBeneath(int dirfd, const std::string& relative, int flags, mode_t mode) {
    if (!noOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        std::vector<std::string> names;
        // RESOLVE_BENEATH alone would accept "a/../b", which the walk refuses.
        if (!splitNames(relative, names)) {
            errno = EXDEV;
            return -1;
        }
        const char* path = relative.empty() ? "." : relative.c_str();
        const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        // Errors other than ENOSYS are the kernel's verdict on this path and must not trigger the
        // walk.
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        noOpenat2.store(true, std::memory_order_relaxed);
    }
    return openBeneathByWalk(dirfd, relative, flags, mode);
}

}  // namespace kvz::os
