/*
 * Opens what a restore writes to and brings the data to its final place. The open functions look
 * at what the path reaches and choose a road: a staging file for a free name, a staging file to be
 * copied into an existing regular file, that file itself, or a device under lock. The caller
 * writes through the target's descriptor, then publishRestoreTarget links, renames or copies
 * staged data into place. In a run of several targets, a file written in place is emptied only
 * after its claim succeeds. RestoreTarget owns its descriptors and temporary name and releases
 * them when dropped.
 */
#include "platform/os/restore-target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/os/restore-staging.h"
#include "platform/os/restore-walk.h"

namespace kvz::os {

namespace {

// An exclusive lock of the whole file on its open file description, or TargetRefused when
// another holds one.
void lockWhole(int fd, const std::string& path) {
    // Zeroed start and length cover the file from its first byte to its end, however far it grows.
    // The lock belongs to the open file description, so it also conflicts with a separate open in
    // this process. The call does not wait.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return;
    if (errno == EAGAIN || errno == EACCES) throw TargetRefused(path + ": " + kInUseReason, EBUSY);
    throwLastError("cannot lock " + path);
}

// Used before publishing: O_DIRECT usually demands aligned buffers, offsets and lengths, which
// copying a file of arbitrary size cannot promise.
void clearDirect(int fd) {
    const int now = ::fcntl(fd, F_GETFL);
    if (now >= 0 && (now & O_DIRECT) != 0) ::fcntl(fd, F_SETFL, now & ~O_DIRECT);
}

// Gives a target's descriptor the caller's O_NONBLOCK and O_DIRECT: whether O_DIRECT was taken.
bool setUp(int fd, int flags, const std::string& path) {
    const int now = ::fcntl(fd, F_GETFL);
    if (now < 0) throwLastError("cannot examine " + path);
    // F_SETFL replaces the status flags as a set, so the new value is built from the current one.
    // O_DIRECT is tried separately afterwards: a refusal is no error, and the result tells the
    // caller that writes are buffered.
    const int want = (flags & O_NONBLOCK) != 0 ? now : now & ~O_NONBLOCK;
    if (want != now && ::fcntl(fd, F_SETFL, want) != 0) throwLastError("cannot set up " + path);
    return (flags & O_DIRECT) != 0 && ::fcntl(fd, F_SETFL, want | O_DIRECT) == 0;
}

}  // namespace

// The ways of writing a target, each with its own clean-up.
struct TargetRoads {
    static RestoreTarget unstaged(ReachedTarget& r, int flags, const std::string& path) {
        RestoreTarget t;
        t.created = r.created;
        t.entry = std::move(r.entry);
        // t owns the descriptor before setUp runs, so if that throws, t's destructor closes it.
        t.fd = r.fd.release();
        t.direct = setUp(t.fd, flags, path);
        return t;
    }

    static RestoreTarget newName(ReachedTarget& r, int flags, mode_t mode, const std::string& path) {
        RestoreTarget t;
        t.created = true;
        t.entry = std::move(r.entry);
        t.road_ = TargetRoad::NewName;
        // Staging lies in the target's own folder because links and renames work only within one
        // file system. This file becomes the target, hence the caller's mode.
        t.fd = makeStaging(t.entry.folder(), t.entry.name(), flags, mode, t.temp_);
        if (t.fd < 0) throwLastError("cannot make " + path);
        t.direct = setUp(t.fd, flags, path);
        return t;
    }

    static RestoreTarget existingFile(ReachedTarget& r, int flags, uint64_t size, const std::string& path) {
        RestoreTarget t;
        t.entry = std::move(r.entry);
        // Mode 0600 keeps the data private while staged; it is only carried into a file that
        // already exists. A size of 0 passes the room check here, and copyInto asks again with the
        // real length.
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
        t.road_ = TargetRoad::InPlace;
        t.size_ = size;
        t.fd = r.fd.release();
        t.direct = setUp(t.fd, flags, path);
        return t;
    }

    // InPlace, once the file is the target's: locked until it is closed, and emptied.
    static void begin(RestoreTarget& t, int fd) {
        // Other roads and repeated calls return at once, so callers need not check the road; a
        // second truncation would erase data already written.
        if (t.road_ != TargetRoad::InPlace || t.begun_) return;
        const std::string& path = t.entry.name();
        // Room and lock are settled before truncation, so a refusal loses nothing. Blocks the file
        // already holds count as reusable: with 1 MiB free and 3 MiB allocated to the file, 4 MiB
        // still fits.
        if (!fitsInPlace(fd, t.size_))
            throw OsError(ENOSPC, path + ": the data (" + std::to_string(t.size_) +
                                      " bytes) does not fit on its file system; the file is left as it was");
        lockWhole(fd, path);
        if (::ftruncate(fd, 0) != 0) throwLastError("cannot empty " + path);
        t.begun_ = true;
    }

    static RestoreTarget device(ReachedTarget& r, int flags, const std::string& path) {
        // The lock comes before any flags change, and r still owns the descriptor if it is
        // refused.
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
            // An unnamed file is linked through its /proc entry, which AT_SYMLINK_FOLLOW resolves
            // to the open file. ENOENT can mean that /proc is not mounted; the descriptor itself
            // is then the source.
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
            // Neither the link nor the no-replace rename overwrites, so a file that took the name
            // since opening is kept and the target is refused.
            if (errno == EEXIST) throw TargetRefused(name + ": " + kInUseReason, EBUSY);
            throwLastError("cannot put the restored data at " + name);
        }
        t.published_ = true;
        // After a link the temporary name is still a second name of the published file and is
        // removed here; after a rename temp_ is already empty.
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
        // These errors mean that the kernel or file system lacks RENAME_NOREPLACE. A plain rename
        // would overwrite, so a hard link is made, which fails if the name exists; temp_ stays set
        // for giveName to remove.
        if (errno != EINVAL && errno != ENOSYS) return -1;
        return linkName(folder, t.temp_.c_str(), folder, name, 0);
    }

    // Copies the unnamed staging file into one under a temporary name (t.temp_).
    static void stageUnderName(RestoreTarget& t, int fd) {
        const std::string& path = t.entry.name();
        struct stat st {};
        if (::fstat(fd, &st) != 0) throwLastError("cannot examine the data for " + path);
        Fd named;
        // Each try has a new name, and only a name already taken leads to another. temp_ is set as
        // soon as the file exists, so a failing copy still gets it removed. The data is copied
        // once, so it must be complete before publishing.
        for (int i = 0; i < 4 && named.get() < 0; ++i) {
            std::string candidate = temporaryName(path);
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
        // Times are set after the copy, since writing moves the modification time.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(named.get(), times);
        if (::fdatasync(named.get()) != 0) throwLastError("cannot flush " + path);
    }

    // CopyInto: the data over the existing file, under its lock, once the room for it is known.
    static void copyInto(RestoreTarget& t, int& fd, TargetAttributes attributes) {
        const std::string& path = t.entry.name();
        // Until the room check below has passed, the existing file's contents and length are
        // untouched.
        lockWhole(t.placed_, path);
        struct stat st {};
        if (::fstat(fd, &st) != 0) throwLastError("cannot examine the data for " + path);
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (!roomToCopy(fd, t.placed_, size))
            throw OsError(ENOSPC, path + ": no room to copy the data into it; the file is left as it was");
        copyFileData(fd, t.placed_, size, path);
        // Cutting removes the tail of a longer old file: 4 new bytes over 10 old ones leave 6
        // stale bytes until the length becomes 4.
        if (::ftruncate(t.placed_, st.st_size) != 0) throwLastError("cannot cut " + path);
        if (::fdatasync(t.placed_) != 0) throwLastError("cannot flush " + path);
        if (attributes == TargetAttributes::FromData) {
            ::fchmod(t.placed_, st.st_mode & 07777);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::futimens(t.placed_, times);
        }
        ::close(std::exchange(fd, -1));
        // fd is the caller's variable: it now refers to the target instead of the closed staging
        // file, and the lock lasts until the caller closes it. placed_ becomes -1 so that the
        // destructor does not close it too.
        fd = std::exchange(t.placed_, -1);
        t.published_ = true;
        t.removeTemp();
    }
};

RestoreTarget openRestoreTarget(const std::string& path, int flags, mode_t mode, TargetWrite how,
                                uint64_t size) {
    const bool staged = how != TargetWrite::InPlace;
    ReachedTarget r = reachTarget(path, flags, mode, !staged);
    if (!staged) return TargetRoads::unstaged(r, flags, path);
    if (r.fd.get() < 0) return TargetRoads::newName(r, flags, mode, path);
    if (S_ISREG(r.st.st_mode)) {
        RestoreTarget t = TargetRoads::existingFile(r, flags, size, path);
        // With StagedToClaim an in-place file is not emptied yet; that waits for
        // beginRestoreTarget or openRestoreTargetForRun.
        if (how == TargetWrite::Staged) TargetRoads::begin(t, t.fd);
        return t;
    }
    if (S_ISBLK(r.st.st_mode) || S_ISCHR(r.st.st_mode)) return TargetRoads::device(r, flags, path);
    return TargetRoads::unstaged(r, flags, path);
}

RestoreTarget openRestoreTargetForRun(const std::string& path, int flags, mode_t mode, RunTargets& run,
                                      const std::string& who, uint64_t size) {
    RestoreTarget target;
    const RunTargets::Claim c = run.claimOpened(who, [&] {
        target = openRestoreTarget(path, flags, mode, TargetWrite::StagedToClaim, size);
        return std::pair{target.named(), target.created};
    });
    target.identity = c.file;
    // Thrown before begin, as emptying a file that another target of the run already claimed would
    // destroy that target's data. The local target cleans up its staging on the way out.
    if (c.verdict == RunTargets::Verdict::OtherTarget) throw TargetRefused(sameFileText(path), EEXIST);
    TargetRoads::begin(target, target.fd);
    return target;
}

void beginRestoreTarget(RestoreTarget& t, int fd) {
    TargetRoads::begin(t, fd);
}

void publishRestoreTarget(RestoreTarget& t, int& fd, TargetAttributes attributes) {
    // Targets without staging and those already published need nothing, so a repeated call does no
    // harm.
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
        // This must precede the change of entry, since the old temporary name is looked up in the
        // old entry's folder.
        removeTemp();
        fd = std::exchange(other.fd, -1);
        created = other.created;
        direct = other.direct;
        entry = std::move(other.entry);
        identity = other.identity;
        road_ = other.road_;
        placed_ = std::exchange(other.placed_, -1);
        temp_ = std::move(other.temp_);
        // A moved-from string has unspecified contents; left uncleared, it could make other's
        // destructor remove the staging file now owned here.
        other.temp_.clear();
        published_ = other.published_;
        begun_ = other.begun_;
        size_ = other.size_;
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
    // Explicit offsets start both sides at 0 wherever the writer left the descriptors' positions,
    // and leave those positions unmoved.
    loff_t in = 0;
    loff_t out = 0;
    while (static_cast<uint64_t>(in) < size) {
        const ssize_t n = ::copy_file_range(from, &in, to, &out, size - static_cast<uint64_t>(in), 0);
        // A call may copy less than asked; it advances both offsets, and the loop asks for the
        // rest. Zero means that the source ended before size bytes.
        if (n > 0) continue;
        if (n == 0) throw OsError(EIO, "cannot copy into " + path);
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            throwLastError("cannot copy into " + path);
        // Across file systems that cannot copy between them: through a buffer.
        std::string buffer(1u << 20, '\0');
        // The buffer loop goes on from the offsets reached: if 1 MiB of 3 MiB is already copied,
        // two rounds of 1 MiB remain.
        while (static_cast<uint64_t>(in) < size) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - in));
            const ssize_t got = ::pread(from, buffer.data(), want, in);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throwLastError("cannot read the data for " + path);
            if (got == 0) throw OsError(EIO, "cannot read the data for " + path);
            // A short write is continued: of 1000 bytes read, 600 written leave 400, taken from
            // position 600 of the buffer.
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
