// Files read or written past the page cache (O_DIRECT) for sequential backups and restores.
//
// Buffers, lengths and offsets of unbuffered transfers must be multiples of kAlignment; an
// AlignedBuffer gives such memory. When the file system refuses O_DIRECT at open, the file is
// opened buffered instead (direct() tells which). A transfer that cannot be done unbuffered (the
// short last block of a file) is done after reopenBuffered(), which keeps the file position.
// Sequential access is advised to the kernel. Owns its descriptor: move-only, closed on
// destruction. One thread at a time; failures throw OsError.
//
// A restore writes either the existing target itself (openInPlace: a regular file emptied, a
// device as it is) or a new file beside it (createBeside, which the caller renames over the
// target), with positioned writes (writeAt), and flushes once before it closes (syncData). Either
// opens unbuffered only when asked (direct); a transfer refused unbuffered then goes on through
// the page cache (dropDirect).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kvz::os {

constexpr size_t kAlignment = 4096;

class AlignedBuffer {
  public:
    // At least size bytes, rounded up to kAlignment, zeroed.
    explicit AlignedBuffer(size_t size);
    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }

  private:
    struct Free {
        void operator()(char* p) const;
    };
    std::unique_ptr<char, Free> data_;
    size_t size_;
};

class UnbufferedFile {
  public:
    enum class Mode {
        Read,            // an existing file
        Create,          // created, or emptied when it exists
        ReadSequential,  // an existing file through the page cache, read ahead sequentially
    };

    // Read modes refuse a FIFO or a socket (EINVAL) rather than wait on it.
    static UnbufferedFile open(const std::string& path, Mode mode);
    // A new file in target's directory named ".<target's name>.kvz-XXXXXX" (the name cut so that
    // the whole fits NAME_MAX), created exclusively with mode 0600 and opened for writing.
    static UnbufferedFile createBeside(const std::string& target, bool direct = true);
    // The file named by path for writing, a symbolic link followed: an existing regular file is
    // emptied, a block or character device is kept as it is, and a new regular file (mode 0600)
    // is made where nothing exists. Another kind of file (a FIFO, a socket) is refused (EINVAL)
    // rather than waited on. Unbuffered where the file system allows and `direct` asks for it.
    static UnbufferedFile openInPlace(const std::string& path, bool direct);

    UnbufferedFile(UnbufferedFile&& other) noexcept;
    UnbufferedFile& operator=(UnbufferedFile&& other) noexcept;
    UnbufferedFile(const UnbufferedFile&) = delete;
    UnbufferedFile& operator=(const UnbufferedFile&) = delete;
    ~UnbufferedFile();

    int fd() const { return fd_; }
    bool direct() const { return direct_; }
    // A block or character device (openInPlace only).
    bool device() const { return device_; }
    const std::string& path() const { return path_; }

    // Reads up to size bytes at the position; the count read, 0 at the end.
    size_t read(void* buffer, size_t size);
    // Writes all bytes at the position.
    void write(const void* buffer, size_t size);
    // Writes all bytes at offset; the position stays. Nothing is written for size 0.
    void writeAt(const void* buffer, size_t size, uint64_t offset);
    // Reopens the file without O_DIRECT at the same position.
    void reopenBuffered();
    // Goes on without O_DIRECT on the same descriptor.
    void dropDirect();
    // Flushes the data written so far to the device (fdatasync).
    void syncData();
    // Starts writing [offset, offset + size) back to the device without waiting for it, so that
    // the flush at the end has less left to wait for. Advice only: failures are not reported.
    void startWriteBack(uint64_t offset, uint64_t size);
    void close();

  private:
    UnbufferedFile(std::string path, int flags, int fd, bool direct, bool device = false)
        : path_(std::move(path)), flags_(flags), fd_(fd), direct_(direct), device_(device) {}

    std::string path_;
    int flags_ = 0;
    int fd_ = -1;
    bool direct_ = false;
    bool device_ = false;
};

// The size in bytes of the block device open on fd (BLKGETSIZE64); throws OsError (ENOTTY for
// any other kind of file).
uint64_t blockDeviceSize(int fd);
// The same for the device named by path, opened for reading just for the question.
uint64_t blockDeviceSize(const std::string& path);

}  // namespace kvz::os
