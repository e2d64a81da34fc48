// A fixture machine for the disk tests: a /proc with one mountinfo and a /sys with block devices,
// laid out as the kernel lays them out (devices under sys/devices, links in sys/block and
// sys/dev/block).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/os/env.h"
#include "tests/support/temp-dir.h"

namespace kvztest {

// File status of the fixture's mount points: each path gets the device given here, any
// other path is missing.
struct FakeStatus : kvz::os::EnvWrapper {
    std::map<std::string, dev_t> devices;
    FakeStatus() : kvz::os::EnvWrapper(kvz::os::Env::standard()) {}
    int fileStatus(const std::string& path, struct stat& out) override {
        auto it = devices.find(path);
        if (it == devices.end()) return ENOENT;
        out = {};
        out.st_dev = it->second;
        return 0;
    }
};

class DiskFixture {
  public:
    std::string procRoot() const { return dir_.file("proc"); }
    std::string sysRoot() const { return dir_.file("sys"); }
    std::string path(const std::string& name) const { return dir_.file(name); }

    // A whole disk; virtual ones live under devices/virtual.
    void disk(const std::string& name, int major, int minor, bool removable = false, bool isVirtual = false) {
        std::string dev = deviceDir(name, isVirtual);
        if (isVirtual) virtual_.push_back(name);
        writeFile(dev + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
        writeFile(dev + "/removable", removable ? "1\n" : "0\n");
        link(dev, sysRoot() + "/block/" + name);
        link(dev, sysRoot() + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
    }
    void partition(const std::string& diskName, const std::string& name, int major, int minor) {
        std::string dev = deviceDir(diskName, false) + "/" + name;
        writeFile(dev + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
        writeFile(dev + "/partition", "1\n");
        link(dev, sysRoot() + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
    }
    // A device-mapper or md volume over other block devices (given as "disk/partition" or "disk").
    void volume(const std::string& name, int major, int minor, const std::vector<std::string>& slaves) {
        disk(name, major, minor, false, true);
        for (const auto& s : slaves) {
            auto slash = s.find('/');
            std::string target = slash == std::string::npos
                                     ? deviceDir(s, isVirtualDisk(s))
                                     : deviceDir(s.substr(0, slash), false) + s.substr(slash);
            link(target,
                 deviceDir(name, true) + "/slaves/" + s.substr(slash == std::string::npos ? 0 : slash + 1));
        }
    }
    // One mountinfo line.
    void mount(const std::string& device, const std::string& mountPoint, const std::string& type,
               const std::string& source, const std::string& root = "/") {
        mountinfo_ += std::to_string(++mounts_ + 20) + " 1 " + device + " " + root + " " + mountPoint +
                      " rw,relatime shared:1 - " + type + " " + source + " rw\n";
        writeFile(procRoot() + "/self/mountinfo", mountinfo_);
    }
    void noMounts() { writeFile(procRoot() + "/self/mountinfo", ""); }

  private:
    std::string deviceDir(const std::string& diskName, bool isVirtual) const {
        return sysRoot() + (isVirtual ? "/devices/virtual/block/" : "/devices/pci0000:00/host0/block/") +
               diskName;
    }
    bool isVirtualDisk(const std::string& name) const {
        return std::find(virtual_.begin(), virtual_.end(), name) != virtual_.end();
    }
    static void link(const std::string& target, const std::string& at) {
        std::filesystem::create_directories(std::filesystem::path(at).parent_path());
        std::filesystem::create_directory_symlink(target, at);
    }

    TempDir dir_{"kvz-disks"};
    std::vector<std::string> virtual_;
    std::string mountinfo_;
    int mounts_ = 0;
};

}  // namespace kvztest
