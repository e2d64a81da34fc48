/*
 * Checks how mounts are turned into fixed drives, how a device number leads to its physical disk,
 * and how both are written as numbers. Most cases build a made-up machine in a DiskFixture, whose
 * proc and sys roots are handed to Disks, so the fixture must hold its disks and mounts before
 * fixedDrives or diskOfDevice is asked. One case replaces only the device lookup with FakeStatus,
 * and one runs against the real machine. The last case covers the byte layout of disk map records,
 * which needs no machine at all.
 */
#include "platform/os/disks.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "platform/os/disk-map.h"
#include "platform/os/os-error.h"
#include "tests/support/disk-fixture.h"

namespace kvz::os {
namespace {

using kvztest::DiskFixture;
using kvztest::FakeStatus;

// A machine with two SATA disks, a removable stick, a volume on sda3 and the usual pseudo mounts.
void typicalMachine(DiskFixture& f) {
    f.disk("sda", 8, 0);
    f.partition("sda", "sda1", 8, 1);
    f.partition("sda", "sda2", 8, 2);
    f.partition("sda", "sda3", 8, 3);
    f.disk("sdb", 8, 16);
    f.partition("sdb", "sdb1", 8, 17);
    f.disk("sdc", 8, 32, true);
    f.partition("sdc", "sdc1", 8, 33);
    // The volume has its own device number, 254:0, and names sda3 as what it lies on, so finding
    // its disk takes a step from dm-0 to sda3 and another to sda.
    f.volume("dm-0", 254, 0, {"sda/sda3"});
    f.disk("loop0", 7, 0, false, true);

    // The mounts are added out of path order on purpose: the expected drives come back sorted by
    // mount point, so a result in mount order would fail.
    f.mount("8:17", "/srv", "xfs", "/dev/sdb1");
    f.mount("8:1", "/", "ext4", "/dev/sda1");
    f.mount("0:21", "/proc", "proc", "proc");
    f.mount("0:25", "/run", "tmpfs", "tmpfs");
    f.mount("8:2", "/home", "ext4", "/dev/sda2");
    f.mount("254:0", "/var/lib/data", "ext4", "/dev/mapper/vg-data");
    f.mount("8:33", "/media/stick", "vfat", "/dev/sdc1");
    f.mount("0:40", "/mnt/share", "nfs4", "server:/export");
    f.mount("0:41", "/var/lib/containers/x", "overlay", "overlay");
    // The same device 8:2 is mounted at /home already; this mount shows only a folder of it, and
    // the expected list has no drive for it.
    f.mount("8:2", "/srv/bind", "ext4", "/dev/sda2", "/some/dir");
    f.mount("7:0", "/snap/core", "squashfs", "/dev/loop0");
}

TEST(MountInfo, ParsesLinesWithOptionalFieldsAndEscapes) {
    // The first line has two optional fields before the lone dash and the third has none, so the
    // type and source must be found from the dash and not by a fixed position. The line that does
    // not parse is skipped without losing the one after it, and the octal escape \040 becomes a
    // blank.
    auto entries = parseMountInfo(
        "36 35 98:0 /mnt1 /mnt/with\\040blank rw,noatime master:1 shared:2 - ext3 /dev/root "
        "rw,errors=continue\n"
        "bad line\n"
        "37 35 0:22 / /sys rw - sysfs sysfs rw\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].major, 98u);
    EXPECT_EQ(entries[0].minor, 0u);
    EXPECT_EQ(entries[0].root, "/mnt1");
    EXPECT_EQ(entries[0].mountPoint, "/mnt/with blank");
    EXPECT_EQ(entries[0].fsType, "ext3");
    EXPECT_EQ(entries[0].source, "/dev/root");
    EXPECT_EQ(entries[1].fsType, "sysfs");
}

TEST(Disks, FixedDrivesAndTheirDisks) {
    DiskFixture f;
    typicalMachine(f);
    Disks disks({f.procRoot(), f.sysRoot()});
    // Disk numbers count over the whole machine, including disks that give no drive: sda is 0, sdb
    // 1 and the removable sdc 2, which is why loop0 gets 3.
    struct Expected {
        std::string mountPoint;
        std::string disk;
        int32_t number;
    } expected[] = {
        {"/", "sda", 0},
        {"/home", "sda", 0},         // a second partition of the same disk
        {"/snap/core", "loop0", 3},  // virtual disks after the real ones
        {"/srv", "sdb", 1},
        {"/var/lib/data", "sda", 0},  // the volume lies on sda3
    };
    auto drives = disks.fixedDrives();
    ASSERT_EQ(drives.size(), std::size(expected));
    for (size_t i = 0; i < drives.size(); ++i) {
        EXPECT_EQ(drives[i].mountPoint, expected[i].mountPoint);
        // The disk is optional, so it is asserted before the lines below reach through it.
        ASSERT_TRUE(drives[i].disk) << drives[i].mountPoint;
        EXPECT_EQ(drives[i].disk->name, expected[i].disk) << drives[i].mountPoint;
        EXPECT_EQ(drives[i].disk->number, expected[i].number) << drives[i].mountPoint;
    }
    // The text form ends in one slash: the root already has it, and /srv gains one.
    EXPECT_EQ(Disks::driveText(drives[0].mountPoint), "/");
    EXPECT_EQ(Disks::driveText(drives[3].mountPoint), "/srv/");
    // A removable disk is missing from the fixed drives but can still be looked up by the device
    // number of its partition.
    EXPECT_EQ(disks.diskOfDevice(8, 33).name, "sdc");
    EXPECT_TRUE(disks.diskOfDevice(8, 33).removable);
}

TEST(Disks, VolumesStackedOnVolumesReachTheDisk) {
    DiskFixture f;
    f.disk("nvme0n1", 259, 0);
    f.partition("nvme0n1", "nvme0n1p2", 259, 2);
    f.disk("sda", 8, 0);
    f.volume("md0", 9, 0, {"sda", "nvme0n1/nvme0n1p2"});  // the first slave by name decides
    f.volume("dm-1", 254, 1, {"md0"});
    Disks disks({f.procRoot(), f.sysRoot()});
    // Two steps down: dm-1 lies on md0, and of md0's slaves nvme0n1p2 sorts before sda, so the
    // answer is nvme0n1 although sda was listed first.
    EXPECT_EQ(disks.diskOfDevice(254, 1).name, "nvme0n1");
    EXPECT_EQ(disks.diskOfDevice(9, 0).name, "nvme0n1");
    // The numbers do not follow the names: sda (major 8) is 0 and nvme0n1 (major 259) is 1.
    EXPECT_EQ(disks.diskOfDevice(8, 0).number, 0);
    EXPECT_EQ(disks.diskOfDevice(259, 2).number, 1);
}

TEST(Disks, UnknownDevicesAndHiddenMounts) {
    DiskFixture f;
    f.disk("sda", 8, 0);
    f.partition("sda", "sda1", 8, 1);
    f.mount("8:1", "/data", "ext4", "/dev/sda1");
    f.mount("0:50", "/data", "tmpfs", "tmpfs");    // hides the disk mounted there before
    f.mount("8:7", "/lost", "ext4", "/dev/sda7");  // not in /sys
    Disks disks({f.procRoot(), f.sysRoot()});
    auto drives = disks.fixedDrives();
    // Only /lost remains: the later tmpfs covers /data, and being no fixed drive itself it leaves
    // nothing there.
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].mountPoint, "/lost");
    // A drive whose disk can't be found stays in the list with its error code, so one unknown
    // device does not spoil the whole answer; asking for that device directly throws instead.
    EXPECT_FALSE(drives[0].disk);
    EXPECT_EQ(drives[0].diskError, ENOENT);
    try {
        disks.diskOfDevice(8, 7);
        ADD_FAILURE();
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }

    // Without any mount the fixture has no mountinfo to read, and that is an error, not an empty
    // list of drives.
    DiskFixture none;
    Disks empty({none.procRoot(), none.sysRoot()});
    EXPECT_THROW(empty.fixedDrives(), OsError) << "no mountinfo";
}

// Network, memory and overlay file systems are left out by their type alone, even when the mount
// names a real block device (pseudo mounts are also caught by their device major 0).
TEST(Disks, ExcludedTypesGiveNoDriveWhateverTheirDevice) {
    const char* const types[] = {"tmpfs", "ramfs", "overlay",    "nfs", "nfs4",
                                 "cifs",  "smb3",  "fuse.sshfs", "9p",  "ceph"};
    for (const char* type : types) {
        DiskFixture f;
        f.disk("sda", 8, 0);
        f.partition("sda", "sda1", 8, 1);
        // Both mounts name the same device 8:1, so the type is all that can tell the kept one from
        // the one left out.
        f.mount("8:1", "/kept", "ext4", "/dev/sda1");
        f.mount("8:1", "/left", type, "source");
        auto drives = Disks({f.procRoot(), f.sysRoot()}).fixedDrives();
        ASSERT_EQ(drives.size(), 1u) << type;
        EXPECT_EQ(drives[0].mountPoint, "/kept") << type;
    }
}

TEST(Disks, DriveNumbersFoldTheDevice) {
    // The low 8 bits of the minor stay at the bottom, the major starts at bit 8, and the rest of
    // the minor moves up by 12 bits. For 259:0x12345 that is 0x45 + 0x10300 + 0x12300000 =
    // 0x12310345.
    struct Case {
        uint32_t major, minor;
        int32_t folded;
    } cases[] = {
        {8, 1, 0x801},
        {254, 0, 0xfe00},
        {259, 0x12345, 0x12310345},
        {0, 0, 0},
        {4095, 255, static_cast<int32_t>(0xfffffu)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Disks::foldDevice(c.major, c.minor), c.folded) << c.major << ":" << c.minor;
        // The overload taking a dev_t must agree with the one taking the two parts.
        EXPECT_EQ(Disks::foldDevice(makedev(c.major, c.minor)), c.folded);
    }
    // The kernel's 32-bit encoding for small numbers is the classic major * 256 + minor.
    EXPECT_EQ(Disks::foldDevice(8, 17), 8 * 256 + 17);

    FakeStatus status;
    status.devices["/"] = makedev(8, 1);
    Disks disks(DiskSettings{}, status);
    EXPECT_EQ(disks.driveNumber("/"), 0x801);
    // A path the status source does not know gives -1 and no exception.
    EXPECT_EQ(disks.driveNumber("/nowhere"), -1);
}

TEST(Disks, FileOfTheRealMachine) {
    // A file's drive number is that of the file system holding it, as stat reports it.
    Disks disks(DiskSettings{});
    struct stat status {};
    ASSERT_EQ(::stat("/", &status), 0);
    EXPECT_EQ(disks.driveNumber("/"), Disks::foldDevice(status.st_dev));
    // What is mounted depends on the machine, so nothing is said about how many drives there are;
    // each one found must have the same number from the mount table as from stat.
    for (const auto& drive : disks.fixedDrives()) {
        EXPECT_NE(drive.major, 0u) << drive.mountPoint;
        EXPECT_EQ(disks.driveNumber(drive.mountPoint), Disks::foldDevice(drive.major, drive.minor))
            << drive.mountPoint;
    }
}

TEST(DiskMap, RecordsAreTwoLittleEndianInt32) {
    // The lowest byte comes first, so 0x801 is written 01 08 00 00. The length 8 is given because
    // the literal holds NUL bytes, which would otherwise end the string early.
    EXPECT_EQ(encodeDiskMapRecord({0x801, 0}), std::string("\x01\x08\x00\x00\x00\x00\x00\x00", 8));
    EXPECT_EQ(encodeDiskMapRecord({-1, 2}), std::string("\xff\xff\xff\xff\x02\x00\x00\x00", 8));
    // 8 + 8 + 3 = 19 bytes: two whole records and three bytes too few for another.
    std::string bytes = encodeDiskMapRecord({2, 0}) + encodeDiskMapRecord({-1, 7}) + "xyz";
    EXPECT_EQ(decodeDiskMap(bytes), (std::vector<DiskMapRecord>{{2, 0}, {-1, 7}}))
        << "a partial record is ignored";
    EXPECT_TRUE(decodeDiskMap("").empty());
    // A missing map file reads like an empty one.
    EXPECT_TRUE(readDiskMapFile("/nonexistent/discinfo.dat").empty());
}

}  // namespace
}  // namespace kvz::os
