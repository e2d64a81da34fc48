/*
 * Opens a file and takes its flock, going round again until the locked descriptor and the path
 * name the same inode. read() works on the descriptor that carries the lock, while replace() and
 * removeLeftTemporaries() work on path_ and its folder. Closing fd_ in the destructor releases the
 * lock, so the object must live for the whole read-modify-write.
 */
#include "platform/os/locked-file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/clock.h"
#include "platform/os/file-util.h"
#include "platform/os/os-error.h"

namespace kvz::os {

namespace {

constexpr std::chrono::milliseconds kPoll{2};

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/x" gives "/", "a/b" gives "a", and a bare "b" gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

LockedFile LockedFile::open(const std::string& path, mode_t mode, std::chrono::milliseconds wait) {
    // One deadline covers all rounds, so reopening after a rename does not restart the wait.
    const auto deadline = kvz::clock().monotonicNow() + wait;
    for (;;) {
        // O_NONBLOCK: a FIFO put at the path must not hang the open; it is refused below.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
        if (fd < 0) throwLastError("cannot open " + path);
        // From here the object owns fd, so each throw below also closes it.
        LockedFile file(path, fd);
        struct stat held {};
        if (::fstat(fd, &held) != 0) throwLastError("cannot examine " + path);
        if (!S_ISREG(held.st_mode)) throw OsError(EINVAL, path + " is not a regular file");
        bool locked = false;
        while (!locked) {
            // flock has no timeout of its own, hence LOCK_NB with sleeps. The deadline is looked
            // at after an attempt, so a wait of 0 still tries once.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                locked = true;
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EWOULDBLOCK) {
                throwLastError("cannot lock " + path);
            } else if (kvz::clock().monotonicNow() >= deadline) {
                throw OsError(ETIMEDOUT, "cannot lock " + path);
            } else {
                kvz::clock().sleepFor(kPoll);
            }
        }
        // A writer may have renamed a new file over the path before the lock was had.
        struct stat named {};
        // If the path is gone or names another inode, file is destroyed at the end of this round
        // and the next round opens the path afresh.
        if (::lstat(path.c_str(), &named) == 0 && sameFile(held, named)) return file;
        if (kvz::clock().monotonicNow() >= deadline) throw OsError(ETIMEDOUT, "cannot lock " + path);
    }
}

LockedFile::LockedFile(LockedFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    // Leaves the moved-from destructor nothing to close; otherwise it would drop the lock still in
    // use here.
    other.fd_ = -1;
}

LockedFile::~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string LockedFile::read() const {
    std::string data;
    char buffer[8192];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwLastError("cannot read " + path_);
        }
        if (n == 0) return data;
        data.append(buffer, static_cast<size_t>(n));
        at += n;
    }
}

void LockedFile::replace(std::string_view bytes, mode_t mode) const {
    replaceFile(path_, bytes, mode);
}

int LockedFile::removeLeftTemporaries() const {
    const int folder = ::open(folderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return 0;
    // On success the stream owns folder and closedir closes both; on failure folder must be closed
    // by hand.
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        ::close(folder);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (!isReplaceTemporary(path_, entry->d_name)) continue;
        struct stat st {};
        if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(folder, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

}  // namespace kvz::os
