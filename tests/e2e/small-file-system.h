// Test helper of the end-to-end tests: a small tmpfs mounted on a folder for the length of a case.
// Header only.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

namespace e2e {

// A tmpfs of `bytes` on `dir`, unmounted again on every path; skipReason() says why none was made.
class SmallFileSystem {
  public:
    SmallFileSystem(const std::string& dir, size_t bytes) : dir_(dir) {
        std::filesystem::create_directories(dir);
        const std::string options = "size=" + std::to_string(bytes);
        if (::geteuid() != 0)
            reason_ = "mounting needs root";
        else if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            reason_ = std::string("no tmpfs mount: ") + std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (reason_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    const std::string& skipReason() const { return reason_; }

    // Mounts it read-only or writable again; the errno of a refusal, 0 when done.
    int setReadOnly(bool readOnly) const {
        const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
        return ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, nullptr) == 0 ? 0 : errno;
    }

  private:
    std::string dir_;
    std::string reason_;
};

}  // namespace e2e
