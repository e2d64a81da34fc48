/*
 * Opens files for sequential reading or for writing as restore targets, and wraps the descriptor
 * in a move-only owner. Reading starts with open; writing starts with openInPlace, openStaged or
 * openSpool, goes on with writeAt and startWriteBack, and ends with syncData and close. For staged
 * files target_ holds what begin and publish need, and its road decides whether flushing happens
 * here or is left to publish.
 */
#include "platform/os/sequential-file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/os/os-error.h"
#include "platform/os/restore-target.h"

namespace kvz::os {

// Memory from aligned_alloc must go back through free, not delete.
void AlignedBuffer::Free::operator()(char* p) const {
    std::free(p);
}

// aligned_alloc wants a multiple of the alignment: 5000 becomes 8192, while 4096 stays as it is.
AlignedBuffer::AlignedBuffer(size_t size) : size_((size + kAlignment - 1) / kAlignment * kAlignment) {
    // Size 0 still gets one block, so data() points to usable memory.
    if (size_ == 0) size_ = kAlignment;
    char* p = static_cast<char*>(std::aligned_alloc(kAlignment, size_));
    if (p == nullptr) throw OsError(ENOMEM, "cannot allocate an aligned buffer");
    std::memset(p, 0, size_);
    data_.reset(p);
}

namespace {

// A file opened with O_NONBLOCK (so that a FIFO does not hold the open): true for a block or
// character device. A FIFO or a socket is refused with EINVAL, and so is anything else that is
// not a regular file when `onlyFiles` asks for it. The descriptor then blocks again.
bool fileOrDevice(int fd, const std::string& path, bool onlyFiles) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwLastError("cannot examine " + path);
    const bool device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
    const bool peer = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    if (peer || (onlyFiles && !device && !S_ISREG(st.st_mode)))
        throw OsError(EINVAL, path + " is neither a regular file nor a device");
    // The present flags are read first so that only O_NONBLOCK is cleared; O_DIRECT, for one,
    // stays set.
    const int now = ::fcntl(fd, F_GETFL);
    if (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) throwLastError("cannot set up " + path);
    return device;
}

}  // namespace

SequentialFile SequentialFile::open(const std::string& path, Mode mode) {
    // Not waiting at the open: a FIFO would hold it until a writer comes.
    const int flags = O_CLOEXEC | O_RDONLY | O_NONBLOCK;
    bool direct = mode == Mode::Read;
    int fd = ::open(path.c_str(), flags | (direct ? O_DIRECT : 0));
    // Only EINVAL leads to a second try; other errors, such as a missing file, are reported as
    // they are.
    if (fd < 0 && direct && errno == EINVAL) {
        // The file system does not take O_DIRECT.
        direct = false;
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) throwLastError("cannot open " + path);
    // From here on the object owns the descriptor, so a refusal on the next line closes it. The
    // answer about devices is not kept: device() stays false for a reader.
    SequentialFile file(path, fd, direct);
    fileOrDevice(fd, path, false);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

namespace {

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

SequentialFile SequentialFile::openInPlace(const std::string& path) {
    // The walk never waits at the open (a FIFO without a reader).
    RestoreTarget target = openRestoreTarget(path, O_WRONLY, 0600);
    SequentialFile file(path, target.release(), false);
    // Only the facts and the entry are kept from the target; target_ stays as default-made.
    file.created_ = target.created;
    file.entry_ = std::move(target.entry);
    file.device_ = fileOrDevice(file.fd_, path, true);
    ::posix_fadvise(file.fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

SequentialFile SequentialFile::openStaged(const std::string& path, uint64_t size) {
    RestoreTarget target = openRestoreTarget(path, O_WRONLY, 0600, TargetWrite::StagedToClaim, size);
    SequentialFile file(path, target.release(), false);
    file.created_ = target.created;
    file.device_ = fileOrDevice(file.fd_, path, true);
    // Kept whole, as begin and publish work on it together with fd_; the entry stays inside it, so
    // entry_ is not filled here.
    file.target_ = std::move(target);
    ::posix_fadvise(file.fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

SequentialFile SequentialFile::openSpool(const std::string& path) {
    // O_TMPFILE is given a folder, not a file name, and makes a file in it that has no name.
    int fd = ::open(folderOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // A file system without unnamed files: the system's temporary folder.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EACCES || errno == EROFS))
        fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) throwLastError("cannot make a spool file beside " + path);
    return SequentialFile(path + " (spool)", fd, false);
}

void SequentialFile::empty() {
    // A device has no length to cut, so it is passed over without an error.
    if (!device_ && ::ftruncate(fd_, 0) != 0) throwLastError("cannot empty " + path_);
}

void SequentialFile::copyFrom(SequentialFile& source, uint64_t size) {
    copyFileData(source.fd_, fd_, size, path_);
}

uint64_t blockDeviceSize(int fd) {
    uint64_t size = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) throwLastError("cannot learn the size of a device");
    return size;
}

uint64_t blockDeviceSize(const std::string& path) {
    // O_NONBLOCK keeps a FIFO at this path from holding the open; it then fails at the size
    // question.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throwLastError("cannot open " + path);
    try {
        const uint64_t size = blockDeviceSize(fd);
        ::close(fd);
        return size;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// The member defaults have set fd_ to -1 by now, so the assignment finds nothing to close.
SequentialFile::SequentialFile(SequentialFile&& other) noexcept {
    *this = std::move(other);
}

SequentialFile& SequentialFile::operator=(SequentialFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        // The source is left with -1, so just one of the two objects closes the descriptor.
        fd_ = std::exchange(other.fd_, -1);
        direct_ = other.direct_;
        device_ = other.device_;
        created_ = other.created_;
        entry_ = std::move(other.entry_);
        target_ = std::move(other.target_);
    }
    return *this;
}

// An error from this close is lost; a caller that must know calls close() first.
SequentialFile::~SequentialFile() {
    if (fd_ >= 0) ::close(fd_);
}

// A signal that interrupts the read only repeats it. The count may be below size before the end of
// the file; 0 alone marks the end.
size_t SequentialFile::read(void* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) throwLastError("cannot read " + path_);
    }
}

// Goes on after a short write: if 4096 of 10000 bytes are taken, the next round writes 5904 at
// offset + 4096.
void SequentialFile::writeAt(const void* buffer, size_t size, uint64_t offset) {
    const char* p = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwLastError("cannot write " + path_);
        // Without this a write that takes nothing would repeat forever.
        if (n == 0) throw OsError(EIO, "cannot write " + path_);
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

void SequentialFile::syncData() {
    // Data staged to be copied into an existing file is flushed there, by publish.
    if (target_.road() == TargetRoad::CopyInto) return;
    if (::fdatasync(fd_) != 0) throwLastError("cannot flush " + path_);
}

void SequentialFile::startWriteBack(uint64_t offset, uint64_t size) {
    if (target_.road() == TargetRoad::CopyInto) return;  // never written to the device itself
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

void SequentialFile::close() {
    if (fd_ < 0) return;
    // Given up before the close, so that after a failure the destructor does not close the same
    // number again, which may by then belong to another file.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throwLastError("cannot close " + path_);
}

}  // namespace kvz::os
