// Who may use the configuration tool's requests, and which paths they may name.
//
// A remote peer must have an address of the tools host or of a host in allowedpeers; a local
// peer (loopback or an address of this machine) must own its socket as root or as the
// service's own user. Paths must lie, once made canonical, inside one of the toolpaths folders,
// and are then reached only through a descriptor of that folder, never by their text again.
// The settings come from the registry at each check, so a changed setting applies to the next
// request.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestel {

// Closes its descriptor (if any) at its end.
class FdGuard {
  public:
    explicit FdGuard(int fd = -1) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// True when the peer of the connected socket may send configuration-tool requests. Otherwise
// writes the refusal line naming the type and the peer's address.
bool configToolPeerAllowed(int socket, int32_t type);

// The folders of the toolpaths setting, canonical; relative or missing ones are dropped.
std::vector<std::string> configToolFolders();

// The canonical form of `path` (multibyte form) when it lies in an allowed folder: realpath of
// the path, or for a path that does not exist (allowed only with mayBeNew) realpath of its
// folder joined with its last part. None, with a log line when it lies outside, otherwise.
std::optional<std::string> allowedToolPath(const std::string& path, bool mayBeNew = false);

// Opens the canonical `path` that allowedToolPath gave, from a descriptor of the toolpaths folder
// it lies in, following no link on the way (kvz::os::openBeneath with `flags` and `mode`): a
// folder swapped for a link after the check fails the open instead of leading outside. The
// descriptor, which the caller closes, or -1.
int openAllowed(const std::string& path, int flags, mode_t mode = 0);

// True when canonical `path` is one of `folders` or lies below one.
bool insideFolders(const std::string& path, const std::vector<std::string>& folders);

}  // namespace kestel
