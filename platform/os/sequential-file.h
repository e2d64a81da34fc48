// Files read or written front to back by backups and restores.
//
// A reader opens an existing file either past the page cache (Mode::Read: O_DIRECT, so buffers,
// lengths and offsets must be multiples of kAlignment, which an AlignedBuffer gives; opened
// through the cache instead when the file system refuses O_DIRECT, direct() tells which) or
// through it with read-ahead (Mode::ReadSequential, any buffer). A restore writes the existing
// target itself (openInPlace, empty) or a staging file put at the name when whole (openStaged,
// publish) through the page cache with positioned writes (writeAt), hands
// written ranges to the device's write-back as it goes (startWriteBack) and flushes once before
// it closes (syncData). Sequential access is advised to the kernel. Owns its descriptor:
// move-only, closed on destruction. One thread at a time; failures throw OsError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/os/restore-target.h"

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

class SequentialFile {
  public:
    enum class Mode {
        Read,            // an existing file, past the page cache where the file system allows
        ReadSequential,  // an existing file through the page cache, read ahead sequentially
    };

    // Refuses a FIFO or a socket (EINVAL) rather than wait on it.
    static SequentialFile open(const std::string& path, Mode mode);
    // The file named by path for writing, as it is (empty() empties it): an existing regular file
    // or a block or character device, or a new regular file (mode 0600, created()) where the last
    // name names nothing; the path is walked and refused (TargetRefused) by openRestoreTarget's
    // rules. Another kind of file (a FIFO, a socket) is refused (EINVAL) rather than waited on.
    static SequentialFile openInPlace(const std::string& path);
    // The same target staged (kvz::os::TargetWrite::StagedToClaim): written into a file of its own,
    // put at the name by publish() once it is whole; what stands at the name is not changed before.
    // An existing file with no room to stage its data is written in place (inPlace()) once begin()
    // has locked and emptied it.
    // `size` is the bytes of the data (the room it needs: kvz::os::openRestoreTarget).
    static SequentialFile openStaged(const std::string& path, uint64_t size = 0);
    // An unnamed private file (read and write) on the file system of path's folder, or in /tmp
    // where that file system makes none; gone when closed.
    static SequentialFile openSpool(const std::string& path);

    SequentialFile(SequentialFile&& other) noexcept;
    SequentialFile& operator=(SequentialFile&& other) noexcept;
    SequentialFile(const SequentialFile&) = delete;
    SequentialFile& operator=(const SequentialFile&) = delete;
    ~SequentialFile();

    int fd() const { return fd_; }
    // Opened past the page cache.
    bool direct() const { return direct_; }
    // A block or character device (openInPlace only).
    bool device() const { return device_; }
    // Made by openInPlace under a name that named nothing.
    bool created() const { return created_; }
    const std::string& path() const { return path_; }
    // Where the name of a file from openInPlace stands; taken by the caller, it outlives the file.
    TargetEntry takeEntry() { return std::move(entry_); }
    // The descriptor of the file at the name (for openStaged over an existing file: that file).
    int namedFd() const { return target_.named() >= 0 ? target_.named() : fd_; }
    // openStaged wrote the file at the name itself (kvz::os::TargetRoad::InPlace): a failure leaves
    // it incomplete.
    bool inPlace() const { return target_.inPlace(); }
    // After the file's claim: locks and empties a file written in place (kvz::os::beginRestoreTarget).
    void begin() { beginRestoreTarget(target_, fd_); }
    // Puts the data of openStaged at the name (kvz::os::publishRestoreTarget); fd() is then the
    // file at the name. Nothing for another file.
    void publish(TargetAttributes attributes = TargetAttributes::Kept) {
        publishRestoreTarget(target_, fd_, attributes);
    }

    // Reads up to size bytes at the position; the count read, 0 at the end.
    size_t read(void* buffer, size_t size);
    // Writes all bytes at offset; the position stays. Nothing is written for size 0.
    void writeAt(const void* buffer, size_t size, uint64_t offset);
    // Truncates a regular file to 0 bytes; a device stays as it is.
    void empty();
    // Writes the first size bytes of source at the same offsets here.
    void copyFrom(SequentialFile& source, uint64_t size);
    // Flushes the data written so far to the device (fdatasync); nothing for data that publish
    // copies into an existing file, which it flushes there.
    void syncData();
    // Starts writing [offset, offset + size) back to the device without waiting for it, so that
    // the flush at the end has less left to wait for. Advice only: failures are not reported.
    void startWriteBack(uint64_t offset, uint64_t size);
    void close();

  private:
    SequentialFile(std::string path, int fd, bool direct, bool device = false)
        : path_(std::move(path)), fd_(fd), direct_(direct), device_(device) {}

    std::string path_;
    int fd_ = -1;
    bool direct_ = false;
    bool device_ = false;
    bool created_ = false;
    TargetEntry entry_;
    RestoreTarget target_;  // openStaged: its staging file is fd_
};

// The size in bytes of the block device open on fd (BLKGETSIZE64); throws OsError (ENOTTY for
// any other kind of file).
uint64_t blockDeviceSize(int fd);
// The same for the device named by path, opened for reading just for the question.
uint64_t blockDeviceSize(const std::string& path);

}  // namespace kvz::os
