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
#include "platform/os/protected-link.h"

namespace kvz::os {

void AlignedBuffer::Free::operator()(char* p) const {
    std::free(p);
}

AlignedBuffer::AlignedBuffer(size_t size) : size_((size + kAlignment - 1) / kAlignment * kAlignment) {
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
    if (fd < 0 && direct && errno == EINVAL) {
        // The file system does not take O_DIRECT.
        direct = false;
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) throwLastError("cannot open " + path);
    SequentialFile file(path, fd, direct);
    fileOrDevice(fd, path, false);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

namespace {

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The folder of a path, open for lookups only, and the path's last name.
int openFolder(const std::string& path, std::string& name) {
    const size_t slash = path.rfind('/');
    name.assign(path, slash == std::string::npos ? 0 : slash + 1);
    if (name.empty()) name = ".";
    const int fd = ::open(folderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwLastError("cannot open " + path);
    return fd;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Looks at the last name, then opens what it saw: a name that is no link with O_NOFOLLOW, a new
// file with O_EXCL, a link only under the protected-link rule and only to a file that exists, and
// then checks that the link and its file are still those looked at. -1 with errno EAGAIN when the
// name changed between the look and the open; the caller looks again.
int openLastName(int dir, const std::string& name, const std::string& path, int flags, bool& created) {
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) throwLastError("cannot examine " + path);
        const int fd = ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd >= 0) created = true;
        if (fd < 0 && errno == EEXIST) errno = EAGAIN;
        return fd;
    }
    if (!S_ISLNK(named.st_mode)) {
        const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW);
        if (fd < 0 && errno == ELOOP) errno = EAGAIN;
        return fd;
    }
    struct stat folder {};
    if (::fstat(dir, &folder) != 0) throwLastError("cannot examine the folder of " + path);
    if (!mayFollowLink(named.st_uid, ::geteuid(), folder.st_uid, folder.st_mode))
        throw OsError(EACCES, path + " is a link of another user in a folder that others can write");
    struct stat target {};
    // Nothing is made through a link: a dangling one is refused.
    if (::fstatat(dir, name.c_str(), &target, 0) != 0) throwLastError("cannot follow the link " + path);
    const int fd = ::openat(dir, name.c_str(), flags);
    if (fd < 0) {
        // Gone since the look: look again rather than report a stale answer.
        if (errno == ENOENT) errno = EAGAIN;
        return -1;
    }
    struct stat opened {};
    struct stat again {};
    if (::fstat(fd, &opened) == 0 && sameFile(opened, target) &&
        ::fstatat(dir, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(again.st_mode) &&
        sameFile(again, named) && again.st_uid == named.st_uid)
        return fd;
    ::close(fd);
    errno = EAGAIN;
    return -1;
}

}  // namespace

SequentialFile SequentialFile::openInPlace(const std::string& path) {
    // Non-blocking only for the open: a FIFO without a reader would hold it for ever.
    const int flags = O_CLOEXEC | O_WRONLY | O_NONBLOCK;
    std::string name;
    const int dir = openFolder(path, name);
    bool created = false;
    int fd = -1;
    int code = 0;
    try {
        // A name that keeps changing under the open is given up after a few looks.
        for (int look = 0; look < 4 && fd < 0; ++look) {
            fd = openLastName(dir, name, path, flags, created);
            code = errno;
            if (fd < 0 && code != EAGAIN) break;
        }
    } catch (...) {
        ::close(dir);
        throw;
    }
    ::close(dir);
    if (fd < 0) {
        if (code == EAGAIN) throw OsError(code, path + " changed while it was opened");
        errno = code;
        throwLastError("cannot open " + path);
    }
    SequentialFile file(path, fd, false);
    file.created_ = created;
    file.device_ = fileOrDevice(fd, path, true);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

SequentialFile SequentialFile::openSpool(const std::string& path) {
    int fd = ::open(folderOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // A file system without unnamed files: the system's temporary folder.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EACCES || errno == EROFS))
        fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) throwLastError("cannot make a spool file beside " + path);
    return SequentialFile(path + " (spool)", fd, false);
}

void SequentialFile::empty() {
    if (!device_ && ::ftruncate(fd_, 0) != 0) throwLastError("cannot empty " + path_);
}

void SequentialFile::copyFrom(SequentialFile& source, uint64_t size) {
    loff_t in = 0;
    loff_t out = 0;
    while (static_cast<uint64_t>(in) < size) {
        const ssize_t n = ::copy_file_range(source.fd_, &in, fd_, &out, size - static_cast<uint64_t>(in), 0);
        if (n > 0) continue;
        if (n == 0) throw OsError(EIO, "cannot copy into " + path_);
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            throwLastError("cannot copy into " + path_);
        // Across file systems that cannot copy between them: through a buffer.
        std::string buffer(1u << 20, '\0');
        while (static_cast<uint64_t>(in) < size) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - in));
            const ssize_t got = ::pread(source.fd_, buffer.data(), want, in);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throwLastError("cannot read " + source.path_);
            if (got == 0) throw OsError(EIO, "cannot read " + source.path_);
            writeAt(buffer.data(), static_cast<size_t>(got), static_cast<uint64_t>(out));
            in += got;
            out += got;
        }
    }
}

uint64_t blockDeviceSize(int fd) {
    uint64_t size = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) throwLastError("cannot learn the size of a device");
    return size;
}

uint64_t blockDeviceSize(const std::string& path) {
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

SequentialFile::SequentialFile(SequentialFile&& other) noexcept {
    *this = std::move(other);
}

SequentialFile& SequentialFile::operator=(SequentialFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        direct_ = other.direct_;
        device_ = other.device_;
        created_ = other.created_;
    }
    return *this;
}

SequentialFile::~SequentialFile() {
    if (fd_ >= 0) ::close(fd_);
}

size_t SequentialFile::read(void* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) throwLastError("cannot read " + path_);
    }
}

void SequentialFile::writeAt(const void* buffer, size_t size, uint64_t offset) {
    const char* p = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwLastError("cannot write " + path_);
        if (n == 0) throw OsError(EIO, "cannot write " + path_);
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

void SequentialFile::syncData() {
    if (::fdatasync(fd_) != 0) throwLastError("cannot flush " + path_);
}

void SequentialFile::startWriteBack(uint64_t offset, uint64_t size) {
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

void SequentialFile::close() {
    if (fd_ < 0) return;
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throwLastError("cannot close " + path_);
}

}  // namespace kvz::os
