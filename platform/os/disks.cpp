/*
 * Finds which physical disk lies under a device, a path or a mount by reading the proc and sys
 * trees. fixedDrives parses mountinfo, drops hidden and unsuitable mounts, and asks diskOfDevice
 * for the disks of the rest. diskOfDevice climbs from the block device to a whole disk, then looks
 * its name up in the sorted list of blockDisks, where the position is the disk's number. Nothing
 * is cached, so a call sees the trees as they are then, and a number can change when disks come or
 * go.
 */
#include "platform/os/disks.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <tuple>

#include "platform/os/file-util.h"
#include "platform/os/os-error.h"

namespace kvz::os {
namespace fs = std::filesystem;
namespace {

// Bounds the climb in diskOfDevice, where each step to a parent or to a slave counts as one, so it
// ends whatever the tree holds.
constexpr int kMaxStackDepth = 8;

// File systems that are never fixed drives even when they name a device.
constexpr std::array<std::string_view, 18> kExcludedTypes = {
    "tmpfs", "ramfs", "overlay", "nfs",   "nfs4",  "cifs", "smb3",  "smbfs",     "ceph",
    "9p",    "afs",   "ncpfs",   "davfs", "sshfs", "gfs2", "ocfs2", "glusterfs", "autofs"};

bool excludedType(std::string_view type) {
    if (type.substr(0, 5) == "fuse.") return true;
    return std::find(kExcludedTypes.begin(), kExcludedTypes.end(), type) != kExcludedTypes.end();
}

// Three octal digits after a backslash become one byte: \040 gives 0*64 + 4*8 + 0 = 32, a space. A
// backslash without three such digits is copied as it stands.
std::string decodeOctal(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            std::string_view digits = text.substr(i + 1, 3);
            if (digits.size() == 3 &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Both halves must be digits to their ends, so "8:1" is read and "8:1x" refused. On false, major
// may already hold a value, as with "8:x", so callers must not use the outputs.
bool parseDevice(std::string_view text, uint32_t& major, uint32_t& minor) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto a = std::from_chars(text.data(), text.data() + colon, major);
    auto b = std::from_chars(text.data() + colon + 1, text.data() + text.size(), minor);
    return a.ec == std::errc() && a.ptr == text.data() + colon && b.ec == std::errc() &&
           b.ptr == text.data() + text.size();
}

std::string firstLine(const std::string& path) {
    auto text = readWholeFile(path);
    if (!text) return {};
    std::string line = text->substr(0, text->find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

struct BlockDisk {
    bool isVirtual;
    uint32_t major;
    uint32_t minor;
    std::string name;
};

// The whole disks of <sys>/block in the system's numbering order.
std::vector<BlockDisk> blockDisks(const std::string& sysRoot) {
    std::vector<BlockDisk> disks;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sysRoot + "/block", ec)) {
        BlockDisk disk{false, 0, 0, entry.path().filename().string()};
        std::error_code ec2;
        fs::path real = fs::canonical(entry.path(), ec2);
        // The links under block must be resolved first, since only the real path shows whether the
        // device hangs under /devices/virtual/. An unresolved one counts as real.
        disk.isVirtual = !ec2 && real.string().find("/devices/virtual/") != std::string::npos;
        if (!parseDevice(firstLine(entry.path().string() + "/dev"), disk.major, disk.minor)) {
            // Replaces whatever parseDevice left behind and puts a disk without a readable number
            // last in its group.
            disk.major = UINT32_MAX;
            disk.minor = UINT32_MAX;
        }
        disks.push_back(std::move(disk));
    }
    // This order is the numbering: sda (8:0), nvme0n1 (259:0) and virtual dm-0 (253:0) get 0, 1
    // and 2, as false sorts before true.
    std::sort(disks.begin(), disks.end(), [](const BlockDisk& a, const BlockDisk& b) {
        return std::tie(a.isVirtual, a.major, a.minor, a.name) <
               std::tie(b.isVirtual, b.major, b.minor, b.name);
    });
    return disks;
}

}  // namespace

DiskSettings DiskSettings::fromEnvironment(Env& env) {
    DiskSettings settings;
    if (auto proc = env.environmentValue("KVZ_PROC_ROOT"); proc && !proc->empty()) settings.procRoot = *proc;
    if (auto sys = env.environmentValue("KVZ_SYS_ROOT"); sys && !sys->empty()) settings.sysRoot = *sys;
    return settings;
}

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    while (!text.empty()) {
        size_t cut = text.find('\n');
        std::string_view line = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
        std::vector<std::string_view> fields;
        size_t pos = 0;
        while (pos < line.size()) {
            while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
            size_t end = line.find_first_of(" \t", pos);
            if (end == std::string_view::npos) end = line.size();
            if (end > pos) fields.push_back(line.substr(pos, end - pos));
            pos = end;
        }
        // The number of optional fields before the dash varies, so the type and source are found
        // from the dash, not by index. In "25 1 8:2 / / rw - ext4 /dev/sda2 rw" it is field 6, the
        // earliest place allowed, with type and source right after it.
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 3)
            continue;
        MountEntry entry;
        if (!parseDevice(fields[2], entry.major, entry.minor)) continue;
        entry.root = decodeOctal(fields[3]);
        entry.mountPoint = decodeOctal(fields[4]);
        entry.fsType = std::string(dash[1]);
        entry.source = decodeOctal(dash[2]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

Disks::Disks(DiskSettings settings, Env& env) : settings_(std::move(settings)), env_(env) {}

std::string Disks::driveText(const std::string& mountPoint) {
    return !mountPoint.empty() && mountPoint.back() == '/' ? mountPoint : mountPoint + "/";
}

// The low 8 bits of minor stay at the bottom, major starts at bit 8 and the rest of minor at bit
// 20. So 8:1 gives 0x801 = 2049, and 259:300 gives 0x2c + 0x10300 + 0x100000 = 1114924.
int32_t Disks::foldDevice(uint32_t major, uint32_t minor) {
    uint32_t folded = (minor & 0xffu) | (major << 8) | ((minor & ~0xffu) << 12);
    return static_cast<int32_t>(folded);
}

int32_t Disks::foldDevice(dev_t device) {
    return foldDevice(static_cast<uint32_t>(::major(device)), static_cast<uint32_t>(::minor(device)));
}

int32_t Disks::driveNumber(const std::string& path) const {
    struct stat status {};
    if (env_.fileStatus(path, status) != 0) return -1;
    return foldDevice(status.st_dev);
}

PhysicalDisk Disks::diskOfDevice(uint32_t major, uint32_t minor) const {
    std::string device = std::to_string(major) + ":" + std::to_string(minor);
    std::error_code ec;
    fs::path dir = fs::canonical(settings_.sysRoot + "/dev/block/" + device, ec);
    if (ec) throw OsError(ec.value(), "no block device " + device);
    // A volume dm-0 on sda2 takes three rounds: to its slave sda2, to the parent sda, then out,
    // since sda has no slaves.
    for (int depth = 0; depth < kMaxStackDepth; ++depth) {
        if (fs::exists(dir / "partition", ec)) {
            dir = dir.parent_path();
            continue;
        }
        std::vector<std::string> slaves;
        for (const auto& entry : fs::directory_iterator(dir / "slaves", ec))
            slaves.push_back(entry.path().filename().string());
        if (slaves.empty()) break;
        // Directory order is not fixed, so sorting makes the choice of slave repeatable.
        std::sort(slaves.begin(), slaves.end());
        fs::path next = fs::canonical(dir / "slaves" / slaves.front(), ec);
        if (ec) throw OsError(ec.value(), "no block device under " + dir.filename().string());
        dir = next;
    }
    PhysicalDisk disk;
    disk.name = dir.filename().string();
    auto disks = blockDisks(settings_.sysRoot);
    auto it =
        std::find_if(disks.begin(), disks.end(), [&](const BlockDisk& d) { return d.name == disk.name; });
    if (it == disks.end()) throw OsError(ENODEV, "no disk " + disk.name + " for block device " + device);
    disk.number = static_cast<int32_t>(it - disks.begin());
    disk.removable = firstLine(settings_.sysRoot + "/block/" + disk.name + "/removable") == "1";
    return disk;
}

PhysicalDisk Disks::diskOfPath(const std::string& path) const {
    struct stat status {};
    if (int rc = env_.fileStatus(path, status); rc != 0)
        throw OsError(rc, "cannot find the status of " + path);
    return diskOfDevice(static_cast<uint32_t>(::major(status.st_dev)),
                        static_cast<uint32_t>(::minor(status.st_dev)));
}

std::vector<FixedDrive> Disks::fixedDrives() const {
    std::string path = settings_.procRoot + "/self/mountinfo";
    auto text = readWholeFile(path);
    if (!text) throw OsError(ENOENT, "cannot read " + path);
    // A later mount on the same point hides the earlier ones, whatever it is.
    std::vector<MountEntry> visible;
    for (auto& mount : parseMountInfo(*text)) {
        std::erase_if(visible, [&](const MountEntry& m) { return m.mountPoint == mount.mountPoint; });
        visible.push_back(std::move(mount));
    }
    std::vector<FixedDrive> drives;
    for (const auto& mount : visible) {
        // Checked only after hiding is settled, so a tmpfs mounted over a drive removes that drive
        // too.
        if (mount.root != "/" || excludedType(mount.fsType)) continue;
        FixedDrive drive{
            mount.mountPoint, mount.fsType, mount.source, mount.major, mount.minor, std::nullopt, 0};
        // Copies, because drive keeps the mount's own numbers even when the disk is looked up by
        // its source.
        uint32_t major = mount.major;
        uint32_t minor = mount.minor;
        if (major == 0) {
            // A file system with an anonymous device (btrfs, and others spanning devices): its
            // disk is that of the block device its source names. No such device, no drive.
            if (mount.source.empty() || mount.source[0] != '/') continue;
            struct stat status {};
            if (int rc = env_.fileStatus(mount.source, status); rc != 0) {
                // The drive stays in the list with the errno value, as its disk is unknown rather
                // than known to be unsuitable.
                drive.diskError = rc;
                drives.push_back(std::move(drive));
                continue;
            }
            if (!S_ISBLK(status.st_mode)) continue;
            // st_rdev is the device the node stands for; st_dev would be the file system holding
            // the node.
            major = static_cast<uint32_t>(::major(status.st_rdev));
            minor = static_cast<uint32_t>(::minor(status.st_rdev));
        }
        try {
            drive.disk = diskOfDevice(major, minor);
        } catch (const OsError& e) {
            drive.diskError = e.code();
        }
        // A drive whose disk could not be told has no removable flag to test and is kept.
        if (drive.disk && drive.disk->removable) continue;
        drives.push_back(std::move(drive));
    }
    std::stable_sort(drives.begin(), drives.end(),
                     [](const FixedDrive& a, const FixedDrive& b) { return a.mountPoint < b.mountPoint; });
    return drives;
}

}  // namespace kvz::os
