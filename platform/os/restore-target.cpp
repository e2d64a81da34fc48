#include "platform/os/restore-target.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/os/env.h"
#include "platform/os/restore-walk.h"

namespace kvz::os {

namespace {

// An exclusive lock of the whole file on its open file description, or TargetRefused when
// another holds one.
void lockWhole(int fd, const std::string& path) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return;
    if (errno == EAGAIN || errno == EACCES) throw TargetRefused(path + ": " + kInUseReason, EBUSY);
    throwLastError("cannot lock " + path);
}

void clearDirect(int fd) {
    const int now = ::fcntl(fd, F_GETFL);
    if (now >= 0 && (now & O_DIRECT) != 0) ::fcntl(fd, F_SETFL, now & ~O_DIRECT);
}

// Gives a target's descriptor the caller's O_NONBLOCK and O_DIRECT: whether O_DIRECT was taken.
bool setUp(int fd, int flags, const std::string& path) {
    const int now = ::fcntl(fd, F_GETFL);
    if (now < 0) throwLastError("cannot examine " + path);
    const int want = (flags & O_NONBLOCK) != 0 ? now : now & ~O_NONBLOCK;
    if (want != now && ::fcntl(fd, F_SETFL, want) != 0) throwLastError("cannot set up " + path);
    return (flags & O_DIRECT) != 0 && ::fcntl(fd, F_SETFL, want | O_DIRECT) == 0;
}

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

int linkName(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    if (lacks().link) {
        errno = EPERM;
        return -1;
    }
    return ::linkat(fromFolder, from, toFolder, to, flags);
}

std::string ownStart() {
    static const std::string start = startOfProcess(::getpid());
    return start;
}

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
    static std::atomic<unsigned> counter{0};
    for (int i = 0; i < 4; ++i) {
        std::string candidate = "." + name.substr(0, 200) + kTempMark + std::to_string(::getpid()) + "-" +
                                ownStart() + "-" + std::to_string(counter++);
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

}  // namespace

// The ways of writing a target, each with its own clean-up.
struct TargetRoads {
    static RestoreTarget unstaged(ReachedTarget& r, int flags, const std::string& path) {
        RestoreTarget t;
        t.created = r.created;
        t.entry = std::move(r.entry);
        t.fd = r.fd.release();
        t.direct = setUp(t.fd, flags, path);
        return t;
    }

    static RestoreTarget newName(ReachedTarget& r, int flags, mode_t mode, const std::string& path) {
        RestoreTarget t;
        t.created = true;
        t.entry = std::move(r.entry);
        t.road_ = TargetRoad::NewName;
        t.fd = makeStaging(t.entry.folder(), t.entry.name(), flags, mode, t.temp_);
        if (t.fd < 0) throwLastError("cannot make " + path);
        t.direct = setUp(t.fd, flags, path);
        return t;
    }

    static RestoreTarget existingFile(ReachedTarget& r, int flags, uint64_t size, const std::string& path) {
        RestoreTarget t;
        t.entry = std::move(r.entry);
        Fd data(makeStaging(t.entry.folder(), t.entry.name(), flags, 0600, t.temp_));
        if (data.get() >= 0 && roomToCopy(data.get(), r.fd.get(), size)) {
            t.road_ = TargetRoad::CopyInto;
            t.placed_ = r.fd.release();
            t.fd = data.release();
            t.direct = setUp(t.fd, flags, path);
            return t;
        }
        // No staging to be had: the file itself, held under the lock until it is closed.
        data.reset();
        t.removeTemp();
        lockWhole(r.fd.get(), path);
        if (!fitsInPlace(r.fd.get(), size))
            throw OsError(ENOSPC, path + ": the data (" + std::to_string(size) +
                                      " bytes) does not fit on its file system; the file is left as it was");
        if (::ftruncate(r.fd.get(), 0) != 0) throwLastError("cannot empty " + path);
        t.road_ = TargetRoad::InPlace;
        t.fd = r.fd.release();
        t.direct = setUp(t.fd, flags, path);
        return t;
    }

    static RestoreTarget device(ReachedTarget& r, int flags, const std::string& path) {
        lockWhole(r.fd.get(), path);
        RestoreTarget t = unstaged(r, flags, path);
        t.road_ = TargetRoad::Device;
        return t;
    }

    // NewName: the name is given only where it names nothing.
    static void giveName(RestoreTarget& t, int fd) {
        const std::string& name = t.entry.name();
        const int folder = t.entry.folder();
        int rc = 0;
        if (t.temp_.empty()) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            rc = linkName(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
            if (rc != 0 && errno == ENOENT) rc = linkName(fd, "", folder, name.c_str(), AT_EMPTY_PATH);
            if (rc != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK)) {
                // Unnamed files but no hard links: the data goes under a temporary name first.
                stageUnderName(t, fd);
                rc = renameNew(t);
            }
        } else {
            rc = renameNew(t);
        }
        if (rc != 0) {
            if (errno == EEXIST) throw TargetRefused(name + ": " + kInUseReason, EBUSY);
            throwLastError("cannot put the restored data at " + name);
        }
        t.published_ = true;
        t.removeTemp();
    }

    // Gives the temporary name the target's name where that names nothing: 0, or -1 with errno.
    static int renameNew(RestoreTarget& t) {
        const int folder = t.entry.folder();
        const char* name = t.entry.name().c_str();
        if (::renameat2(folder, t.temp_.c_str(), folder, name, RENAME_NOREPLACE) == 0) {
            t.temp_.clear();
            return 0;
        }
        if (errno != EINVAL && errno != ENOSYS) return -1;
        return linkName(folder, t.temp_.c_str(), folder, name, 0);
    }

    // Copies the unnamed staging file into one under a temporary name (t.temp_).
    static void stageUnderName(RestoreTarget& t, int fd) {
        const std::string& path = t.entry.name();
        struct stat st {};
        if (::fstat(fd, &st) != 0) throwLastError("cannot examine the data for " + path);
        static std::atomic<unsigned> counter{0};
        Fd named;
        for (int i = 0; i < 4 && named.get() < 0; ++i) {
            std::string candidate = "." + path.substr(0, 200) + kTempMark + std::to_string(::getpid()) + "-" +
                                    ownStart() + "-n" + std::to_string(counter++);
            named.reset(::openat(t.entry.folder(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                 st.st_mode & 07777));
            if (named.get() >= 0)
                t.temp_ = std::move(candidate);
            else if (errno != EEXIST)
                throwLastError("cannot make " + path);
        }
        if (named.get() < 0) throw OsError(EEXIST, "cannot make a staging file for " + path);
        copyFileData(fd, named.get(), static_cast<uint64_t>(st.st_size), path);
        ::fchmod(named.get(), st.st_mode & 07777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(named.get(), times);
        if (::fdatasync(named.get()) != 0) throwLastError("cannot flush " + path);
    }

    // CopyInto: the data over the existing file, under its lock, once the room for it is known.
    static void copyInto(RestoreTarget& t, int& fd, TargetAttributes attributes) {
        const std::string& path = t.entry.name();
        lockWhole(t.placed_, path);
        struct stat st {};
        if (::fstat(fd, &st) != 0) throwLastError("cannot examine the data for " + path);
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (!roomToCopy(fd, t.placed_, size))
            throw OsError(ENOSPC, path + ": no room to copy the data into it; the file is left as it was");
        copyFileData(fd, t.placed_, size, path);
        if (::ftruncate(t.placed_, st.st_size) != 0) throwLastError("cannot cut " + path);
        if (::fdatasync(t.placed_) != 0) throwLastError("cannot flush " + path);
        if (attributes == TargetAttributes::FromData) {
            ::fchmod(t.placed_, st.st_mode & 07777);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::futimens(t.placed_, times);
        }
        ::close(std::exchange(fd, -1));
        fd = std::exchange(t.placed_, -1);
        t.published_ = true;
        t.removeTemp();
    }
};

RestoreTarget openRestoreTarget(const std::string& path, int flags, mode_t mode, TargetWrite how,
                                uint64_t size) {
    const bool staged = how == TargetWrite::Staged;
    ReachedTarget r = reachTarget(path, flags, mode, !staged);
    if (!staged) return TargetRoads::unstaged(r, flags, path);
    if (r.fd.get() < 0) return TargetRoads::newName(r, flags, mode, path);
    if (S_ISREG(r.st.st_mode)) return TargetRoads::existingFile(r, flags, size, path);
    if (S_ISBLK(r.st.st_mode) || S_ISCHR(r.st.st_mode)) return TargetRoads::device(r, flags, path);
    return TargetRoads::unstaged(r, flags, path);
}

RestoreTarget openRestoreTargetForRun(const std::string& path, int flags, mode_t mode, RunTargets& run,
                                      const std::string& who, uint64_t size) {
    RestoreTarget target;
    const RunTargets::Claim c = run.claimOpened(who, [&] {
        target = openRestoreTarget(path, flags, mode, TargetWrite::Staged, size);
        return std::pair{target.named(), target.created};
    });
    target.identity = c.file;
    if (c.verdict == RunTargets::Verdict::OtherTarget) throw TargetRefused(sameFileText(path), EEXIST);
    return target;
}

void publishRestoreTarget(RestoreTarget& t, int& fd, TargetAttributes attributes) {
    if (!t.staged() || t.published_) return;
    clearDirect(fd);
    if (t.road_ == TargetRoad::CopyInto)
        TargetRoads::copyInto(t, fd, attributes);
    else
        TargetRoads::giveName(t, fd);
}

RestoreTarget::RestoreTarget(RestoreTarget&& other) noexcept {
    *this = std::move(other);
}

RestoreTarget& RestoreTarget::operator=(RestoreTarget&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        if (placed_ >= 0) ::close(placed_);
        removeTemp();
        fd = std::exchange(other.fd, -1);
        created = other.created;
        direct = other.direct;
        entry = std::move(other.entry);
        identity = other.identity;
        road_ = other.road_;
        placed_ = std::exchange(other.placed_, -1);
        temp_ = std::move(other.temp_);
        other.temp_.clear();
        published_ = other.published_;
    }
    return *this;
}

void RestoreTarget::removeTemp() {
    if (!temp_.empty() && entry.valid()) ::unlinkat(entry.folder(), temp_.c_str(), 0);
    temp_.clear();
}

RestoreTarget::~RestoreTarget() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
    if (placed_ >= 0) ::close(std::exchange(placed_, -1));
    // A staging file under a name of its own goes on every road.
    removeTemp();
}

void copyFileData(int from, int to, uint64_t size, const std::string& path) {
    loff_t in = 0;
    loff_t out = 0;
    while (static_cast<uint64_t>(in) < size) {
        const ssize_t n = ::copy_file_range(from, &in, to, &out, size - static_cast<uint64_t>(in), 0);
        if (n > 0) continue;
        if (n == 0) throw OsError(EIO, "cannot copy into " + path);
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            throwLastError("cannot copy into " + path);
        // Across file systems that cannot copy between them: through a buffer.
        std::string buffer(1u << 20, '\0');
        while (static_cast<uint64_t>(in) < size) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - in));
            const ssize_t got = ::pread(from, buffer.data(), want, in);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throwLastError("cannot read the data for " + path);
            if (got == 0) throw OsError(EIO, "cannot read the data for " + path);
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::pwrite(to, buffer.data() + done, static_cast<size_t>(got - done), out);
                if (put < 0 && errno == EINTR) continue;
                if (put < 0) throwLastError("cannot write " + path);
                if (put == 0) throw OsError(EIO, "cannot write " + path);
                done += put;
                out += put;
            }
            in += got;
        }
    }
}

}  // namespace kvz::os
