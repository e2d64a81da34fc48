// A file held under an exclusive flock for a read-modify-write shared with other processes.
//
// open() opens the file at `path` (creating a missing one, empty, with `mode`) and waits for its
// lock, polling on kvz::clock(), at most `wait`. Writers replace the file by renaming a new one
// over the path (replaceFile), so a lock may be had on a file that is no longer at the path: then
// the file now at the path is opened and locked instead, until the lock held is that of the file
// at the path. The lock is let go when the object ends. Failures throw OsError (ETIMEDOUT when
// the lock was not had in time). One object per thread; several objects, in one process or many,
// exclude one another.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace kvz::os {

class LockedFile {
  public:
    static LockedFile open(const std::string& path, mode_t mode, std::chrono::milliseconds wait);
    ~LockedFile();
    LockedFile(LockedFile&& other) noexcept;
    LockedFile& operator=(LockedFile&&) = delete;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // The whole contents of the locked file.
    std::string read() const;

  private:
    LockedFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::string path_;
    int fd_ = -1;
};

}  // namespace kvz::os
