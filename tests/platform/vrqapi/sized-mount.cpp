/*
 * Mounts file systems in constructors and unmounts them in destructors, so a mount lasts as long
 * as its object. A failed mount does not throw: it leaves mounted_ false and the reason in why_,
 * and the destructor then has nothing to undo. Callers therefore check mounted() before they use
 * path().
 */
#include "sized-mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/wait.h"
#include "vrq-test-support.h"

namespace vrqtest {
namespace {

// Unmounts once the mount is no longer busy (bounded), else lazily.
void unmount(const std::string& path) {
    // EINVAL (not a mount point) and ENOENT count as done, since nothing is left to unmount; other
    // errors, such as EBUSY, are tried again until the wait gives up.
    if (kvztest::waitUntil(
            [&] { return ::umount2(path.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT; }))
        return;
    ::umount2(path.c_str(), MNT_DETACH);
}

// run() needs a full path because it does not search PATH; an empty result means the program was
// found in none of these folders.
std::string program(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string p = std::string(dir) + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

}  // namespace

SizedMount::SizedMount(uint64_t bytes) {
    ::mkdir(path().c_str(), 0700);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        mounted_ = true;
        return;
    }
    // This text stays even if the loop mount below succeeds, so mounted() tells the outcome, not
    // why().
    why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    // A loop-mounted image where tmpfs is not allowed.
    const std::string mkfs = program("mkfs.ext4"), mount = program("mount");
    if (mkfs.empty() || mount.empty()) {
        why_ += "; no mkfs.ext4 or mount for a loop image";
        return;
    }
    const std::string image = dir_.file("image");
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // ftruncate sets the image's length without writing data, and that length bounds the file
    // system made in it.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        if (fd >= 0) ::close(fd);
        why_ += "; cannot make a loop image";
        return;
    }
    ::close(fd);
    // -F lets mkfs work on a regular file instead of a device, and -m 0 keeps no blocks back for
    // root.
    RunResult r = run({mkfs, "-q", "-F", "-m", "0", image});
    if (r.status != 0) {
        why_ += "; mkfs.ext4 failed: " + r.err;
        return;
    }
    r = run({mount, "-o", "loop,nosuid,nodev", image, path()});
    if (r.status != 0) {
        why_ += "; loop mount failed: " + r.err;
        return;
    }
    ::chmod(path().c_str(), 0700);
    mounted_ = true;
}

SizedMount::~SizedMount() {
    if (mounted_) unmount(path());
}

uint64_t SizedMount::freeBytes() const {
    struct statvfs st;
    if (::statvfs(path().c_str(), &st) != 0) return 0;
    // f_bavail counts units of f_frsize: 256 free units of 4096 bytes give 1048576. A failed call
    // also answers 0.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

ReadOnlyView::ReadOnlyView(const std::string& source) {
    ::mkdir(path().c_str(), 0700);
    if (::mount(source.c_str(), path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
        why_ = std::string("cannot bind-mount ") + source + ": " + std::strerror(errno);
        return;
    }
    mounted_ = true;
    // A bind mount takes the read-only flag only in a second, remounting call; the source folder
    // itself stays as writable as before.
    if (::mount(nullptr, path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        why_ = std::string("cannot make the bind mount read-only: ") + std::strerror(errno);
        // A view that is still writable must not remain, and clearing mounted_ keeps the
        // destructor from unmounting a second time.
        unmount(path());
        mounted_ = false;
    }
}

ReadOnlyView::~ReadOnlyView() {
    if (mounted_) unmount(path());
}

}  // namespace vrqtest
