// Test support: a loop block device over an image file in a temporary folder, made with losetup
// and detached again on every path (destructor). Only root can make one; where that is not
// possible, skipReason() says why and the test skips.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/os/process.h"

namespace kvztest {

class LoopDevice {
  public:
    // A device of `size` bytes (a multiple of 512) backed by `image`, which is made zero-filled.
    LoopDevice(const std::string& image, off_t size) : image_(image) {
        if (::geteuid() != 0) {
            reason_ = "loop devices need root";
            return;
        }
        const std::string tool = losetup();
        if (tool.empty()) {
            reason_ = "no losetup found";
            return;
        }
        if (!resizeImage(size)) {
            reason_ = "cannot make the image " + image_;
            return;
        }
        std::string out;
        if (run({tool, "--find", "--show", image_}, out) != 0 || out.rfind("/dev/", 0) != 0) {
            reason_ = "losetup made no device: " + out;
            return;
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        path_ = out;
    }
    ~LoopDevice() {
        if (path_.empty()) return;
        std::string out;
        run({losetup(), "--detach", path_}, out);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // Empty when the device exists.
    const std::string& skipReason() const { return reason_; }
    const std::string& path() const { return path_; }

    // Cuts or grows the image and lets the device take the new size.
    bool resize(off_t size) {
        std::string out;
        return resizeImage(size) && run({losetup(), "--set-capacity", path_}, out) == 0;
    }

  private:
    static std::string losetup() {
        for (const char* p : {"/usr/sbin/losetup", "/sbin/losetup", "/usr/bin/losetup", "/bin/losetup"})
            if (::access(p, X_OK) == 0) return p;
        return "";
    }
    static int run(const std::vector<std::string>& argv, std::string& out) {
        kvz::os::ProcessOptions options;
        options.argv = argv;
        options.output = kvz::os::ProcessOptions::Output::Pipe;
        options.errorToOutput = true;
        options.inputNull = true;
        auto child = kvz::os::ChildProcess::start(options);
        out = child.readAll();
        return child.wait();
    }
    bool resizeImage(off_t size) const {
        const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const bool ok = ::ftruncate(fd, size) == 0;
        ::close(fd);
        return ok;
    }

    std::string image_;
    std::string path_;
    std::string reason_;
};

}  // namespace kvztest
