/*
 * Replaces a file in one step, tests beforehand whether that can work, and hands out one mutex per
 * file. All three operations pass the path through resolvedTarget first, so they act on the file
 * behind a symbolic link and not on the link. replaceFile takes no lock itself; writers hold the
 * one from configFileLock around it.
 */
#include "service/core/config-file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "platform/os/byte-order.h"

namespace kestel {

namespace {

// The directory part of a path ("." for a bare name).
std::string directoryPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/a" the slash is at 0, and the substr below would give an empty directory.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string basePart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool directoryWritable(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // access() grants root writing regardless of mode bits, so the owner's write bit is tested
    // separately. Search permission is needed too, as files are created and renamed inside.
    return ::access(dir.c_str(), W_OK | X_OK) == 0 && (st.st_mode & S_IWUSR) != 0;
}

// The file a path names after following links; the path itself when it names none.
std::string resolvedTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) != nullptr) return buffer;
    // A dangling link: write where its last link points.
    std::string target = path;
    // The limit ends the walk when links point at each other in a circle.
    for (int hops = 0; hops < 40; ++hops) {
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n < 0) break;
        link.resize(static_cast<size_t>(n));
        // A relative link counts from the directory of the link itself: "/etc/a" pointing to "b"
        // becomes "/etc/b".
        target = link.empty() || link[0] == '/' ? link : directoryPart(target) + "/" + link;
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    }
    return target;
}

// write() may take only part of the bytes, so the rest is offered again. On false, errno still
// holds the cause, which replaceFile reads at once.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

int replaceFile(const std::string& path, std::string_view bytes) {
    const std::string target = resolvedTarget(path);
    const std::string dir = directoryPart(target);
    if (!directoryWritable(dir)) return EACCES;

    struct stat old {};
    const bool hadOld = ::stat(target.c_str(), &old) == 0;
    // The temporary file must lie in the target's directory, because rename() cannot cross file
    // systems.
    std::string temp = dir + "/." + basePart(target) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    if (::fchmod(fd, 0600) != 0) error = errno;
    // Ownership is changed only when it differs from what the new file should have. A refused
    // change fails the whole replacement, leaving the old file in place.
    if (error == 0 && hadOld && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) error = errno;
    }
    if (error == 0 && !writeAll(fd, bytes)) error = errno;
    // The data must reach the disk before the rename; after a crash the name could otherwise lead
    // to an incomplete file.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // The descriptor is closed on every path, but a close error is kept only if no earlier step
    // failed.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    // Flushing the directory makes the rename itself durable. Failures here are ignored, since the
    // new file is already in place.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return 0;
}

bool configFileAccessible(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::access(path.c_str(), R_OK | W_OK) != 0 || (st.st_mode & S_IWUSR) == 0) return false;
    return directoryWritable(directoryPart(resolvedTarget(path)));
}

std::mutex& configFileLock(const std::string& path) {
    // One lock per file for the life of the process; the map only grows by the files written.
    static std::mutex mapLock;
    // The map is never destroyed, so threads still running at process exit can use it. Entries are
    // never erased, which keeps each returned reference valid after mapLock is released.
    static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
    const std::string key = resolvedTarget(path);
    std::lock_guard<std::mutex> guard(mapLock);
    auto& slot = (*locks)[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace kestel
