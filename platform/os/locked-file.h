// A file held under an exclusive flock for a read-modify-write shared with other processes.
//
// open() opens the regular file at `path` (creating a missing one, empty, with `mode`), never
// through a symbolic link, and waits for its lock, polling on kvz::clock(), at most `wait`.
// Writers replace the file by renaming a new one over the path (replace), so a lock may be had
// on a file that is no longer at the path: then the file now at the path is opened and locked
// instead, until the lock held is that of the file at the path. The lock is let go when the
// object ends. Failures throw OsError: EISDIR for a folder at the path, ELOOP for a link, EINVAL
// for any other kind of file, ETIMEDOUT when the lock was not had in time, else the errno of the
// call that failed. One object per thread; several objects, in one process or many, exclude one
// another.
//
// Every writer holds the lock while its temporary file (replaceFile's, beside the path) exists,
// so a temporary found by a holder of the lock is one that a writer killed before its rename
// left behind: removeLeftTemporaries takes those away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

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
    // Puts the bytes at the path (replaceFile, mode as there); the lock is kept until the end.
    void replace(std::string_view bytes, mode_t mode) const;
    // Removes the regular files beside the path that are named as replaceFile names its
    // temporaries for it; the number removed. Failures to remove one are passed over.
    int removeLeftTemporaries() const;

  private:
    LockedFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::string path_;
    int fd_ = -1;
};

}  // namespace kvz::os
