/*
 * Covers the record kept for one file and the map that tells on which disks a drive lies. Map
 * bytes are encoded by the test or written by the real diskscan program; DriveMap reads them and
 * gathers the disks per drive, and assignDisks copies the list for a record's drive into that
 * record. A Fileinfo built from a path, a map and a stat result gets its drive and disks in one
 * step.
 */
#include "service/core/fileinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/text/wide.h"
#include "platform/os/disk-map.h"
#include "platform/os/disks.h"
#include "platform/os/process.h"
#include "service/core/drive-map.h"
#include "tests/support/disk-fixture.h"
#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;
using kestel::DiskRecord;
using kestel::DriveMap;
using kestel::Fileinfo;

namespace {

std::string n(const std::u16string& s) {
    return kvz::narrow(s);
}

void writeBytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Records follow one another without header or separator, and an empty list gives no bytes at all.
std::string mapOf(const std::vector<kvz::os::DiskMapRecord>& records) {
    std::string bytes;
    for (const auto& r : records) bytes += kvz::os::encodeDiskMapRecord(r);
    return bytes;
}

std::vector<int32_t> numbers(const std::vector<DiskRecord>& disks) {
    std::vector<int32_t> out;
    for (const auto& d : disks) out.push_back(d.number);
    return out;
}

Fileinfo onDrive(int32_t drive) {
    Fileinfo f;
    f.drive = drive;
    return f;
}

class DriveMapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kvztest::makeTempDir("kvz-drivemap");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace

// reset puts state, retry and size back to their initial values but leaves the name and the disk
// list alone. retry starts at 1, not 0.
TEST(Fileinfo, InitialValuesAndReset) {
    Fileinfo f;
    EXPECT_EQ(f.state, 0);
    EXPECT_EQ(f.retry, 1);
    EXPECT_EQ(f.request_index, -1);
    EXPECT_EQ(f.session, -1);
    EXPECT_EQ(f.drive, -1);
    EXPECT_EQ(f.sequence, -1);
    f.state = 7;
    f.retry = 3;
    f.size = 5;
    f.setfilename(u"/a");
    f.disks = {1};
    f.reset();
    EXPECT_EQ(f.state, 0);
    EXPECT_EQ(f.retry, 1);
    EXPECT_EQ(f.size, 0);
    EXPECT_EQ(f.getfilename(), u"/a") << "texts stay";
    EXPECT_EQ(f.disks, std::vector<int32_t>{1});
}

// Progress does not count: state and session differ in b and the records are still equal. Names
// compare with case.
TEST(Fileinfo, EqualsComparesNameBackupIdSizeAndCopy) {
    Fileinfo a;
    a.setfilename(u"/x");
    a.setBID(u"SAP___A1B2C3D4E5");
    a.size = 10;
    a.copy = 1;
    Fileinfo b = a;
    b.state = 6;
    b.session = 3;
    EXPECT_TRUE(a.equals(b));
    Fileinfo c = a;
    c.setfilename(u"/X");
    EXPECT_FALSE(a.equals(c));
    c = a;
    c.setBID(u"SAP___A1B2C3D4E6");
    EXPECT_FALSE(a.equals(c));
    c = a;
    c.size = 11;
    EXPECT_FALSE(a.equals(c));
    c = a;
    c.copy = 2;
    EXPECT_FALSE(a.equals(c));
}

// SAP___ and ten more characters make the sixteen; a shorter text comes back whole.
TEST(Fileinfo, ShortBackupIdIsItsFirstSixteenCharacters) {
    Fileinfo f;
    f.setBID(u"SAP___7A0C151230_SRV@CLASS");
    EXPECT_EQ(f.getShortBID(), u"SAP___7A0C151230");
    f.setBID(u"#NULL");
    EXPECT_EQ(f.getShortBID(), u"#NULL");
}

TEST(Fileinfo, ReportTexts) {
    struct Case {
        double size;
        const char* text;
    };
    // Units divide by 1024 but change at decimal limits: 9999 stays in bytes, 10000 becomes 10000
    // / 1024 = 9.766 KB, and MB begins at 10000000. A negative size picks its unit by magnitude
    // and keeps its sign.
    const std::vector<Case> cases = {
        {5000, "5000.000 Bytes"},   {9999, "9999.000 Bytes"}, {10000, "9.766 KB"},
        {9999999, "9765.624 KB"},   {10000000, "9.537 MB"},   {2147483648.0, "2048.000 MB"},
        {3221225472.0, "3.000 GB"}, {-10000, "-9.766 KB"},
    };
    for (const auto& c : cases) {
        Fileinfo f;
        f.size = c.size;
        EXPECT_EQ(n(f.getSizeText()), c.text) << c.size;
    }

    Fileinfo f;
    f.start_time = 1000;
    f.end_time = 1000 + 2 * 3600 + 5 * 60 + 7;
    EXPECT_EQ(f.getSeconds(), 7507);
    EXPECT_EQ(n(f.getDurationText()), "02 h 05 min 07 sec");

    f.size = 1073741824.0;
    f.end_time = f.start_time;
    // The rate counts units of 1073741824 bytes per hour, so this size in 3600 seconds gives 1.0.
    // A duration of zero yields a finite figure instead of a division by zero.
    EXPECT_DOUBLE_EQ(f.getRate(), 4000.0);
    f.end_time = f.start_time + 3600;
    EXPECT_DOUBLE_EQ(f.getRate(), 1.0);
}

// The map counts disks from 0 and DriveMap hands them out from 1: drive 3 with disks 0 and 1 gets
// {1, 2}. Disk 1 lies under both drives, yet getDisks lists it once.
TEST_F(DriveMapTest, DrivesCollectTheirDisks) {
    const fs::path map = dir_ / "discinfo.dat";
    writeBytes(map, mapOf({{2, 0}, {3, 0}, {3, 1}}));
    DriveMap m;
    ASSERT_EQ(m.read(map.string()), 0);
    EXPECT_EQ(m.count, 2);
    std::vector<DiskRecord> disks;
    m.getDisks(disks);
    EXPECT_EQ(numbers(disks), (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(disks[0].name.empty());
    EXPECT_EQ(disks[0].used, 0);
    EXPECT_EQ(disks[0].readers, 0);

    Fileinfo c = onDrive(2), d = onDrive(3), e = onDrive(4);
    e.disks = {7};
    EXPECT_EQ(m.assignDisks(c), 0);
    EXPECT_EQ(c.disks, std::vector<int32_t>{1});
    EXPECT_EQ(m.assignDisks(d), 0);
    EXPECT_EQ(d.disks, (std::vector<int32_t>{1, 2}));
    // For an unknown drive the old list is cleared too, so the stale 7 does not stay.
    EXPECT_EQ(m.assignDisks(e), -1);
    EXPECT_TRUE(e.disks.empty());
}

TEST_F(DriveMapTest, MissingAndShortMaps) {
    DriveMap m;
    EXPECT_EQ(m.read((dir_ / "none.dat").string()), -1);
    EXPECT_EQ(m.count, 0);
    std::vector<DiskRecord> disks;
    m.getDisks(disks);
    EXPECT_TRUE(disks.empty());

    const fs::path map = dir_ / "short.dat";
    // The five trailing bytes are too few for a record and are ignored.
    writeBytes(map, mapOf({{5, 2}}) + std::string(5, '\x01'));
    ASSERT_EQ(m.read(map.string()), 0);
    ASSERT_EQ(m.entries.size(), 1u);
    EXPECT_EQ(m.entries[0].drive, 5);
    EXPECT_EQ(m.entries[0].disks, std::vector<int32_t>{3});

    // A second read replaces the first.
    writeBytes(map, "");
    // An empty file is a valid map without entries, unlike a missing one, which gives -1.
    ASSERT_EQ(m.read(map.string()), 0);
    EXPECT_TRUE(m.entries.empty());
}

// The map the real diskscan writes for two disks whose file systems both lie in this temp folder's
// drive: the folder's files are on disks 1 and 2.
TEST_F(DriveMapTest, TheMapDiskscanWritesIsReadBack) {
    const char* bin = std::getenv("KVZ_BIN_DIR");
    const std::string program = bin != nullptr ? std::string(bin) + "/diskscan" : std::string();
    if (program.empty() || !fs::exists(program)) GTEST_SKIP() << "diskscan is not built";

    kvztest::DiskFixture f;
    f.disk("vda", 254, 0);
    f.partition("vda", "vda1", 254, 1);
    f.disk("vdb", 254, 16);
    f.partition("vdb", "vdb1", 254, 17);
    fs::create_directories(f.path("mnt/a"));
    fs::create_directories(f.path("mnt/b"));
    f.mount("254:1", f.path("mnt/a"), "ext4", "/dev/vda1");
    f.mount("254:17", f.path("mnt/b"), "ext4", "/dev/vdb1");

    const std::string map = (dir_ / "discinfo.dat").string();
    ASSERT_EQ(kvz::os::runProcess({"/usr/bin/env", "KVZ_PROC_ROOT=" + f.procRoot(),
                                   "KVZ_SYS_ROOT=" + f.sysRoot(), program, map},
                                  (dir_ / "diskscan.out").string()),
              0);

    DriveMap m;
    ASSERT_EQ(m.read(map), 0);
    std::vector<DiskRecord> disks;
    m.getDisks(disks);
    EXPECT_EQ(numbers(disks), (std::vector<int32_t>{1, 2}));

    const fs::path file = f.path("mnt/a/data.dbf");
    std::ofstream(file) << "x";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    Fileinfo record(file.string(), m, st);
    EXPECT_EQ(n(record.getfilename()), file.string());
    // The drive comes from the device the temp file really lies on, not from 254:1 in the
    // fixture's mount table.
    EXPECT_EQ(record.drive, kvz::os::Disks::foldDevice(st.st_dev));
    EXPECT_EQ(record.disks, (std::vector<int32_t>{1, 2}));
}
