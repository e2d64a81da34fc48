// Fixed drives and physical disks.
//
// A fixed drive is a mounted local file system on a block device that is not removable, taken from
// <proc>/self/mountinfo: network, overlay and tmpfs file systems, bind mounts of part of a file
// system, and devices whose disk has <sys>/block/<disk>/removable = 1 are left out. A mount whose
// device has major 0 (btrfs, or a pseudo file system) counts through the block device its source
// names (file status through Env); one whose source names no block device (proc, a ZFS dataset)
// is left out. Drives come in mount-point order; a drive's root
// text is its mount point. Its physical disk comes from <sys>/dev/block/<major>:<minor>: the parent
// of a partition, and for device-mapper and md volumes the disk under their first slave. Disks are
// numbered from 0 in the order of their device numbers, real disks before virtual ones. A drive
// number is a device number folded to 32 bits as the kernel's 32-bit device encoding.
//
// The /proc and /sys roots are settings (KVZ_PROC_ROOT, KVZ_SYS_ROOT) so that tests run on
// fixture trees; file status goes through Env. A Disks object holds only its settings; any thread
// may use it. Failures throw OsError.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/env.h"

namespace kvz::os {

struct DiskSettings {
    std::string procRoot = "/proc";
    std::string sysRoot = "/sys";
    // The defaults, with KVZ_PROC_ROOT and KVZ_SYS_ROOT taken when they are set.
    static DiskSettings fromEnvironment(Env& env = Env::standard());
};

// One line of mountinfo.
struct MountEntry {
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string root;        // the part of the file system mounted here ("/" for the whole)
    std::string mountPoint;  // octal escapes decoded
    std::string fsType;
    std::string source;
};

// Lines that cannot be read are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

struct PhysicalDisk {
    std::string name;    // the kernel's name, e.g. "sda"
    int32_t number = 0;  // the system's number of the disk, from 0
    bool removable = false;
};

struct FixedDrive {
    std::string mountPoint;
    std::string fsType;
    std::string source;
    uint32_t major = 0;
    uint32_t minor = 0;
    std::optional<PhysicalDisk> disk;  // none when its disk could not be told
    int diskError = 0;                 // then the errno value of that failure
};

class Disks {
  public:
    explicit Disks(DiskSettings settings = DiskSettings::fromEnvironment(), Env& env = Env::standard());

    std::vector<FixedDrive> fixedDrives() const;

    // The physical disk under a block device; OsError when it cannot be told.
    PhysicalDisk diskOfDevice(uint32_t major, uint32_t minor) const;
    // The physical disk of the file system that holds path.
    PhysicalDisk diskOfPath(const std::string& path) const;

    // The drive number of a path's file system: its device folded to 32 bits; -1 when the status
    // of the path cannot be taken.
    int32_t driveNumber(const std::string& path) const;

    // The drive text shown to the configuration tool: the mount point with a trailing "/".
    static std::string driveText(const std::string& mountPoint);

    static int32_t foldDevice(uint32_t major, uint32_t minor);
    static int32_t foldDevice(dev_t device);

  private:
    DiskSettings settings_;
    Env& env_;
};

}  // namespace kvz::os
