/*
 * Opens files for large sequential transfers, with O_DIRECT where it is wanted and the file system
 * takes it. The three ways to open share one pattern: try with O_DIRECT, try again without it on
 * EINVAL, and record the outcome in direct_. The object owns the descriptor from then on, so a
 * later check that throws also closes it. flags_ keeps the open flags without O_DIRECT or O_TRUNC,
 * which lets reopenBuffered open the same path again without losing its contents. Reads may come
 * back short, whereas the writes loop until all bytes are out.
 */
#include "platform/os/unbuffered-file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/os/os-error.h"

namespace kvz::os {

void AlignedBuffer::Free::operator()(char* p) const {
    std::free(p);
}

// Rounds up to whole blocks, as aligned_alloc wants a multiple of the alignment: 5000 gives (5000
// + 4095) / 4096 = 2 blocks, 8192 bytes. Size 0 still gets one block.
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
    // F_SETFL replaces the whole set of status flags, so the current ones are read first;
    // otherwise O_DIRECT would be lost along with O_NONBLOCK.
    const int now = ::fcntl(fd, F_GETFL);
    if (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) throwLastError("cannot set up " + path);
    return device;
}

}  // namespace

UnbufferedFile UnbufferedFile::open(const std::string& path, Mode mode) {
    const bool create = mode == Mode::Create;
    int flags = O_CLOEXEC | (create ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY);
    // A reader does not wait at the open: a FIFO would hold it until a writer comes.
    const int openFlags = flags | (create ? 0 : O_NONBLOCK);
    bool direct = mode != Mode::ReadSequential;
    int fd = ::open(path.c_str(), openFlags | (direct ? O_DIRECT : 0), 0644);
    if (fd < 0 && direct && errno == EINVAL) {
        // The file system does not take O_DIRECT.
        direct = false;
        fd = ::open(path.c_str(), openFlags, 0644);
    }
    if (fd < 0) throwLastError("cannot open " + path);
    // A reopen must not empty the file again.
    UnbufferedFile file(path, flags & ~O_TRUNC, fd, direct);
    if (!create) fileOrDevice(fd, path, false);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

UnbufferedFile UnbufferedFile::createBeside(const std::string& target, bool direct) {
    // "/data/x" splits into "/data/" and "x"; a bare "x" leaves dir empty, which means the current
    // directory. Staying in the target's directory lets a later rename replace the target without
    // copying.
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) throw OsError(EISDIR, "cannot create a file beside " + target);
    const std::string suffix = ".kvz-XXXXXX";
    // The dot and the 11 characters of the suffix leave 243 of NAME_MAX's 255 for the base.
    if (base.size() + 1 + suffix.size() > NAME_MAX) base.resize(NAME_MAX - 1 - suffix.size());
    const std::string pattern = dir + "." + base + suffix;
    std::string name = pattern;
    // mkostemp opens O_RDWR | O_CREAT | O_EXCL with mode 0600.
    int fd = ::mkostemp(name.data(), O_CLOEXEC | (direct ? O_DIRECT : 0));
    if (fd < 0 && direct && errno == EINVAL) {
        direct = false;
        // The first try may have overwritten the X's, and mkostemp needs them back.
        name = pattern;
        fd = ::mkostemp(name.data(), O_CLOEXEC);
    }
    if (fd < 0) throwLastError("cannot create a file beside " + target);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return UnbufferedFile(name, O_CLOEXEC | O_WRONLY, fd, direct);
}

UnbufferedFile UnbufferedFile::openInPlace(const std::string& path, bool direct) {
    // Non-blocking only for the open: a FIFO without a reader would hold it for ever.
    const int flags = O_CLOEXEC | O_WRONLY | O_CREAT | O_NONBLOCK;
    // No O_TRUNC here: what the path names is known only after fileOrDevice, and a regular file is
    // emptied after that check.
    int fd = ::open(path.c_str(), flags | (direct ? O_DIRECT : 0), 0600);
    if (fd < 0 && direct && errno == EINVAL) {
        direct = false;
        fd = ::open(path.c_str(), flags, 0600);
    }
    if (fd < 0) throwLastError("cannot open " + path);
    UnbufferedFile file(path, O_CLOEXEC | O_WRONLY, fd, direct);
    file.device_ = fileOrDevice(fd, path, true);
    if (!file.device_ && ::ftruncate(fd, 0) != 0) throwLastError("cannot empty " + path);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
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

UnbufferedFile::UnbufferedFile(UnbufferedFile&& other) noexcept {
    *this = std::move(other);
}

UnbufferedFile& UnbufferedFile::operator=(UnbufferedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        flags_ = other.flags_;
        // The source is left with -1, so its destructor does not close the descriptor that moved
        // here.
        fd_ = std::exchange(other.fd_, -1);
        direct_ = other.direct_;
        device_ = other.device_;
    }
    return *this;
}

UnbufferedFile::~UnbufferedFile() {
    // An error is dropped here; close() is the way to learn of it.
    if (fd_ >= 0) ::close(fd_);
}

size_t UnbufferedFile::read(void* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) throwLastError("cannot read " + path_);
    }
}

void UnbufferedFile::write(const void* buffer, size_t size) {
    const char* p = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwLastError("cannot write " + path_);
        // A zero count could repeat without end, so it is treated as an I/O error.
        if (n == 0) throw OsError(EIO, "cannot write " + path_);
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void UnbufferedFile::writeAt(const void* buffer, size_t size, uint64_t offset) {
    const char* p = static_cast<const char*>(buffer);
    while (size > 0) {
        // pwrite leaves the file position alone; after a partial write the pointer, the rest and
        // the offset move on together.
        ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwLastError("cannot write " + path_);
        if (n == 0) throw OsError(EIO, "cannot write " + path_);
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

void UnbufferedFile::dropDirect() {
    if (!direct_) return;
    // The descriptor stays the same, and with it the position; direct_ changes only after the
    // kernel has agreed.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0)
        throwLastError("cannot unset O_DIRECT on " + path_);
    direct_ = false;
}

void UnbufferedFile::syncData() {
    if (::fdatasync(fd_) != 0) throwLastError("cannot flush " + path_);
}

void UnbufferedFile::startWriteBack(uint64_t offset, uint64_t size) {
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

void UnbufferedFile::reopenBuffered() {
    // A new descriptor starts at 0, so the old position is taken first and set on the new one. The
    // old descriptor is closed only once that has worked; a failure before leaves the object as it
    // was.
    off_t position = ::lseek(fd_, 0, SEEK_CUR);
    if (position < 0) throwLastError("cannot find the position in " + path_);
    int fd = ::open(path_.c_str(), flags_, 0644);
    if (fd < 0) throwLastError("cannot reopen " + path_);
    if (::lseek(fd, position, SEEK_SET) != position) {
        // Kept before close, which may change errno.
        int code = errno;
        ::close(fd);
        throw OsError(code, "cannot position in " + path_);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ::close(fd_);
    fd_ = fd;
    direct_ = false;
}

void UnbufferedFile::close() {
    if (fd_ < 0) return;
    // fd_ is cleared before the call, so a failed close is reported once and the destructor does
    // not try the number again, which may belong to another file by then.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throwLastError("cannot close " + path_);
}

}  // namespace kvz::os
