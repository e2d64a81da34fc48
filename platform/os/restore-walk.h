// The walk of a restore target's path (the rules of platform/os/restore-target.h): what it reached
// at the last name. Used by the restore target's own files alone.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/os/restore-target.h"

namespace kvz::os {

// An owned descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// What stands at a target's last name, examined and opened under the rules.
struct ReachedTarget {
    Fd fd;                 // the entry, open with the walk's flags; -1: the name names nothing
    bool created = false;  // made by the walk
    struct stat st {};     // fd's
    TargetEntry entry;     // the folder reached and the last name
};

// Walks path and opens its last name for writing with `flags` (O_CREAT, O_EXCL, O_TRUNC and
// O_DIRECT dropped; O_NOFOLLOW, O_CLOEXEC and O_NONBLOCK added: the caller sets up the descriptor).
// A missing last name is made (O_CREAT | O_EXCL, mode) only when `make`; otherwise fd stays -1.
// Throws TargetRefused or OsError.
ReachedTarget reachTarget(const std::string& path, int flags, mode_t mode, bool make);

// The start time of process pid (clock ticks since boot), empty when it runs no longer.
std::string startOfProcess(pid_t pid);

}  // namespace kvz::os
