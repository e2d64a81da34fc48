#include "platform/os/restore-staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "platform/os/env.h"
#include "platform/os/restore-walk.h"

namespace kvz::os {

namespace {

// ---- room

enum class Room { Held, None, Unknown };

// Allocates [0, bytes) of fd without changing its size or bytes: Unknown where the file system
// cannot allocate ahead.
Room hold(int fd, uint64_t bytes) {
    if (bytes == 0) return Room::Held;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) return Room::Held;
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return Room::None;
    return Room::Unknown;
}

uint64_t allocatedBytes(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_blocks) * 512u;
}

struct FreeRoom {
    uint64_t bytes = 0, block = 4096;
};

FreeRoom freeRoom(int fd) {
    struct statvfs v {};
    if (::fstatvfs(fd, &v) != 0) return {};
    return {static_cast<uint64_t>(v.f_bavail) * v.f_frsize, std::max<uint64_t>(v.f_bsize, 512)};
}

uint64_t roundUp(uint64_t n, uint64_t unit) {
    return (n + unit - 1) / unit * unit;
}

// Whether the file system of fd has `bytes` free beyond what is held, with a few blocks to spare.
bool freeHolds(int fd, uint64_t bytes) {
    const FreeRoom f = freeRoom(fd);
    return f.bytes >= roundUp(bytes, f.block) + 4 * f.block;
}

// ---- staging

constexpr const char* kTempMark = ".kvz-";

// What the file systems of targets are taken to lack, so that the roads of file systems without
// unnamed files or hard links can be tried on any: KVZ_RESTORE_FS_LACKS holds "tmpfile" and/or
// "link".
struct Lacks {
    bool tmpfile = false, link = false;
};

Lacks lacks() {
    const std::string v = Env::standard().environmentValue("KVZ_RESTORE_FS_LACKS").value_or("");
    return Lacks{v.find("tmpfile") != std::string::npos, v.find("link") != std::string::npos};
}

std::string ownStart() {
    static const std::string start = startOfProcess(::getpid());
    return start;
}

}  // namespace

std::string temporaryName(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    return "." + name.substr(0, 200) + kTempMark + std::to_string(::getpid()) + "-" + ownStart() + "-" +
           std::to_string(counter++);
}

namespace {

// Removes the temporary names in the folder that runs killed before left: regular files of this
// user named .<name>.kvz-<pid>-<start>-<n> whose process runs no longer. Once per folder and process.
void removeKilledRunsNames(int folder) {
    RunTargets::Identity self;
    try {
        self = RunTargets::identityOf(folder);
    } catch (const OsError&) {
        return;
    }
    static std::mutex mutex;
    static std::set<RunTargets::Identity> done;
    {
        std::lock_guard lock(mutex);
        if (!done.insert(self).second) return;
    }
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    const uid_t euid = ::geteuid();
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        const size_t mark = name.rfind(kTempMark);
        if (name.empty() || name.front() != '.' || mark == std::string::npos) continue;
        const std::string tail = name.substr(mark + std::char_traits<char>::length(kTempMark));
        const size_t dash = tail.find('-');
        const size_t last = tail.rfind('-');
        if (dash == std::string::npos || last == dash || dash == 0) continue;
        const std::string pid = tail.substr(0, dash);
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string start = tail.substr(dash + 1, last - dash - 1);
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != euid) continue;
        if (startOfProcess(static_cast<pid_t>(std::atol(pid.c_str()))) == start) continue;
        ::unlinkat(folder, name.c_str(), 0);
    }
    ::closedir(dir);
}

}  // namespace

// The room for `size` bytes staged in `data` and then copied over `file`: held where it can be.
bool roomToCopy(int data, int file, uint64_t size) {
    if (size == 0) return true;
    const Room staging = hold(data, size);
    if (staging == Room::None) return false;
    const uint64_t has = allocatedBytes(file);
    const uint64_t growth = size > has ? size - has : 0;
    const Room copy = growth == 0 ? Room::Held : hold(file, size);
    if (copy == Room::None) return false;
    const uint64_t unheld = (staging == Room::Unknown ? size : 0) + (copy == Room::Unknown ? growth : 0);
    return unheld == 0 || freeHolds(data, unheld);
}

// Whether `size` bytes written into `file`, emptied first, fit on its file system.
bool fitsInPlace(int file, uint64_t size) {
    const FreeRoom f = freeRoom(file);
    return f.bytes + allocatedBytes(file) >= roundUp(size, f.block);
}

int linkName(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    if (lacks().link) {
        errno = EPERM;
        return -1;
    }
    return ::linkat(fromFolder, from, toFolder, to, flags);
}

// A staging file for `name` in the folder, open for reading and writing: unnamed, or under a
// temporary name of its own (temp) where the file system makes no unnamed files. -1 with errno
// when none can be made.
int makeStaging(int folder, const std::string& name, int flags, mode_t mode, std::string& temp) {
    const int open = (flags & ~(O_ACCMODE | O_DIRECT | O_CREAT | O_EXCL | O_TRUNC)) | O_RDWR | O_CLOEXEC;
    const bool unnamed = !lacks().tmpfile;
    int fd = unnamed ? ::openat(folder, ".", open | O_TMPFILE, mode) : -1;
    if (fd >= 0) return fd;
    if (!unnamed) errno = EOPNOTSUPP;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    removeKilledRunsNames(folder);
    for (int i = 0; i < 4; ++i) {
        std::string candidate = temporaryName(name);
        fd = ::openat(folder, candidate.c_str(), open | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            temp = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace kvz::os
