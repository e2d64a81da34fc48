/*
 * Runs the disk scan against fixture trees that stand in for /proc and /sys and compares its
 * printed lines and its binary map with expected values. Some cases call diskscan::run in this
 * process, with device numbers from a FakeStatus; others start the built program, which gets its
 * roots through environment variables and looks at real paths. The failure cases first write an
 * old map, then make the run fail or stop it, and check that the old bytes are still there and
 * what became of the temporary file. The last case has no fixture and compares the program with
 * what the library reads from the machine itself.
 */
#include "tools/diskscan/disk-scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <sstream>

#include "platform/os/disk-map.h"
#include "platform/os/os-error.h"
#include "platform/os/process.h"
#include "tests/e2e/small-file-system.h"
#include "tests/support/closed-descriptors.h"
#include "tests/support/disk-fixture.h"
#include "tests/support/wait.h"

namespace {

using kvz::os::DiskMapRecord;
using kvztest::DiskFixture;
using kvztest::FakeStatus;
using kvztest::readFile;
using kvztest::writeFile;

// Builds the expected bytes of a map file: the encoded records one after another, 8 bytes each,
// with no header, so an empty list gives an empty file.
std::string records(std::initializer_list<DiskMapRecord> list) {
    std::string bytes;
    for (const auto& r : list) bytes += kvz::os::encodeDiskMapRecord(r);
    return bytes;
}

// A record holds a drive's device number and the ordinal of its disk. Ordinals count disks as the
// drives first reach them, while the printed name disk0 or disk1 follows the disk itself, so /a on
// sdb prints disk1 with ordinal 0.
TEST(Diskscan, WritesRecordsAndLinesInDriveOrder) {
    DiskFixture f;
    f.disk("sda", 8, 0);
    f.partition("sda", "sda1", 8, 1);
    f.partition("sda", "sda2", 8, 2);
    f.disk("sdb", 8, 16);
    f.partition("sdb", "sdb1", 8, 17);
    // The mount on this disk, /e, is expected neither in the output nor in the map.
    f.disk("sdc", 8, 32, true);
    f.partition("sdc", "sdc1", 8, 33);
    // A mapped volume on top of sdb1: /d must be traced down to sdb and so share ordinal 0 with
    // /a, though its device number is its own, 254:0.
    f.volume("dm-0", 254, 0, {"sdb/sdb1"});
    // The second disk's drive comes first, so it gets ordinal 0.
    f.mount("8:17", "/a", "ext4", "/dev/sdb1");
    // The first drive on sda, the second disk met, gives it ordinal 1; /c on the same disk reuses
    // that number.
    f.mount("8:1", "/b", "ext4", "/dev/sda1");
    f.mount("8:2", "/c", "xfs", "/dev/sda2");
    f.mount("254:0", "/d", "ext4", "/dev/mapper/x");
    f.mount("8:33", "/e", "vfat", "/dev/sdc1");
    // This mount and the two after it have no disk behind them and must leave no line, no record
    // and no gap in the ordinals.
    f.mount("0:30", "/f", "tmpfs", "tmpfs");
    f.mount("0:31", "/g", "nfs", "host:/x");
    f.mount("0:32", "/i", "overlay", "overlay");
    f.mount("8:2", "/j", "overlay", "overlay");  // left out by its type whatever its device
    f.mount("8:9", "/h", "ext4", "/dev/sda9");   // its disk cannot be told

    FakeStatus status;
    // /h is not listed here. The expected results show it as an error line ahead of the drive
    // lines and as a record with device number -1, which still takes ordinal 2.
    status.devices = {
        {"/a", makedev(8, 17)}, {"/b", makedev(8, 1)}, {"/c", makedev(8, 2)}, {"/d", makedev(254, 0)}};
    kvz::os::Disks disks({f.procRoot(), f.sysRoot()}, status);
    std::ostringstream out;
    std::string map = f.path("map.dat");
    EXPECT_EQ(diskscan::run(disks, map, out), 0);
    EXPECT_EQ(out.str(),
              "/h No such file or directory\n"
              "Partition disk1 is mounted to /a on disk disk1 ( 0 )\n"
              "Partition disk0 is mounted to /b on disk disk0 ( 1 )\n"
              "Partition disk0 is mounted to /c on disk disk0 ( 1 )\n"
              "Partition disk1 is mounted to /d on disk disk1 ( 0 )\n"
              "Partition ERRORdisk is mounted to /h on disk disk ( 2 )\n");
    // The major number sits above the low byte: 8:17 is 8 * 256 + 17 = 0x811, and 254:0 is 254 *
    // 256 = 0xfe00.
    EXPECT_EQ(readFile(map), records({{0x811, 0}, {0x801, 1}, {0x802, 1}, {0xfe00, 0}, {-1, 2}}));
    // Pins the layout in plain bytes, low byte first, because the check above uses the same
    // encoder as the library and would not notice a change of format. The length 8 is given since
    // the text contains zero bytes.
    EXPECT_EQ(std::string("\x11\x08\x00\x00\x00\x00\x00\x00", 8), readFile(map).substr(0, 8));
}

// With only a tmpfs mounted there are no drives, which is a success and not a failure: the 80 old
// bytes must give way to an empty file.
TEST(Diskscan, ReplacesTheFileAlsoWithAnEmptyMap) {
    DiskFixture f;
    f.mount("0:30", "/run", "tmpfs", "tmpfs");
    std::string map = f.path("map.dat");
    writeFile(map, std::string(80, 'x'));
    kvz::os::Disks disks({f.procRoot(), f.sysRoot()});
    std::ostringstream out;
    EXPECT_EQ(diskscan::run(disks, map, out), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(std::filesystem::exists(map));
    EXPECT_EQ(readFile(map), "");
    struct stat st {};
    ASSERT_EQ(::stat(map.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A link at the name is replaced by the map, the file it pointed to stays as it was.
    std::string victim = f.path("victim");
    writeFile(victim, "keep");
    std::filesystem::remove(map);
    std::filesystem::create_symlink(victim, map);
    EXPECT_EQ(diskscan::run(disks, map, out), 0);
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(map));
}

// noMounts() lets the scan itself succeed with nothing found, so the missing folder is the one
// failure and the output can be compared whole: the error number on its own line, then the
// sentence.
TEST(Diskscan, FailuresArePrintedAsErrorNumbers) {
    DiskFixture f;
    f.noMounts();
    kvz::os::Disks disks({f.procRoot(), f.sysRoot()});
    std::ostringstream out;
    EXPECT_EQ(diskscan::run(disks, f.path("missing/dir/map.dat"), out), 1);
    EXPECT_EQ(out.str(), std::to_string(ENOENT) + "\nThe disk map " + f.path("missing/dir/map.dat") +
                             " was not replaced: No such file or directory\n");
}

// A scan that fails says nothing about the drives: yesterday's map stays byte for byte, in the
// tool and in the program (whose /proc root names nothing).
TEST(Diskscan, AFailedScanKeepsTheOldMap) {
    // Unlike the case above, this fixture does not call noMounts(), and here the scan itself is
    // expected to fail, with a message that names mountinfo.
    DiskFixture noProc;
    const std::string map = noProc.path("map.dat"), old = records({{2, 0}});
    writeFile(map, old);
    std::ostringstream out;
    EXPECT_EQ(diskscan::run(kvz::os::Disks({noProc.procRoot(), noProc.sysRoot()}), map, out), 1);
    EXPECT_NE(out.str().find("mountinfo"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\n" + std::to_string(ENOENT) + "\nThe disk map " + map +
                             " was not replaced: No such file or directory\n"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(readFile(map), old);

    // env sets the variable for the child alone, so this process keeps its own environment. The
    // folder "none" is never created.
    EXPECT_EQ(
        kvz::os::runProcess({"/usr/bin/env", "KVZ_PROC_ROOT=" + noProc.path("none"), DISKSCAN_PROGRAM, map},
                            noProc.path("out.txt")),
        1);
    EXPECT_EQ(readFile(map), old);
    EXPECT_NE(readFile(noProc.path("out.txt")).find("was not replaced"), std::string::npos);
}

// Two fixed drives on one disk: a map of two records.
struct TwoDrives {
    // Both partitions are on sda, so the whole map is {0x801, 0} and {0x802, 0}, 16 bytes. The
    // status serves runs inside this process; a child program gets just the fixture's roots.
    TwoDrives() {
        f.disk("sda", 8, 0);
        f.partition("sda", "sda1", 8, 1);
        f.partition("sda", "sda2", 8, 2);
        f.mount("8:1", "/a", "ext4", "/dev/sda1");
        f.mount("8:2", "/b", "ext4", "/dev/sda2");
        status.devices = {{"/a", makedev(8, 1)}, {"/b", makedev(8, 2)}};
    }
    DiskFixture f;
    FakeStatus status;
};

// The program in a child whose files may not grow past 8 bytes, with SIGXFSZ as it comes: the
// write of the second record kills it. Its wait status.
int runKilledAtTheSecondRecord(const DiskFixture& f, const std::string& map) {
    // All strings and pointer arrays are made before the fork, so the child has nothing to
    // allocate before execve. env must outlive envp, which points into it. The program sees these
    // two variables and no others.
    std::vector<std::string> env = {"KVZ_PROC_ROOT=" + f.procRoot(), "KVZ_SYS_ROOT=" + f.sysRoot()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = DISKSCAN_PROGRAM, target = map;
    char* argv[] = {program.data(), target.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The first 8-byte record just fits and the second cannot. The zero core limit keeps the
        // signal from leaving a core file, and the default action is set because an ignored signal
        // stays ignored across execve, which would turn the kill into a plain write error.
        const rlimit size{8, 8}, core{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &size);
        ::setrlimit(RLIMIT_CORE, &core);
        ::signal(SIGXFSZ, SIG_DFL);
        // Output goes to a device because the size limit also counts for regular files: a printed
        // line in one could bring the signal before the map is written. If execve fails, exit code
        // 127 shows up as an ending without a signal.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    // This is the raw status for WIFSIGNALED and WTERMSIG, unlike ChildProcess::wait(), which
    // gives 128 plus the signal.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Whatever stops the new map from being whole, the map before stays byte for byte, the run says
// why, and no temporary file is left behind by a run that lived to see its failure.
TEST(Diskscan, AMapThatCannotBeWrittenWholeLeavesTheOldOne) {
    // Three records, 24 bytes, against the 16 of the new map, so that neither a cut file nor a
    // partly overwritten one can pass for the old map.
    const std::string old = records({{1, 0}, {2, 1}, {3, 2}});
    enum class Fault { FullDisk, ReadOnly, MissingFolder, SizeLimit, Killed };
    const struct {
        const char* name;
        Fault fault;
        int error;  // the errno the run shows
    } rows[] = {
        {"full disk", Fault::FullDisk, ENOSPC},
        {"read-only", Fault::ReadOnly, EROFS},
        {"missing folder", Fault::MissingFolder, ENOENT},
        {"file size limit at the second record", Fault::SizeLimit, EFBIG},
        {"killed mid-write", Fault::Killed, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TwoDrives machine;
        kvztest::TempDir dir;
        // Declared after dir and therefore destroyed before it, while the folder it was given
        // still exists.
        std::unique_ptr<e2e::SmallFileSystem> small;
        std::string folder = dir.path();
        if (r.fault == Fault::FullDisk || r.fault == Fault::ReadOnly) {
            folder = dir.file("small");
            small = std::make_unique<e2e::SmallFileSystem>(folder, 64 * 1024);
            // Skips this row alone, where GTEST_SKIP would end the whole case and lose the rows
            // after it.
            if (!small->skipReason().empty()) {
                std::cout << "[  SKIPPED ] " << r.name << ": " << small->skipReason() << "\n";
                continue;
            }
        }
        const std::string map =
            r.fault == Fault::MissingFolder ? folder + "/gone/map.dat" : folder + "/map.dat";
        // The old map has to be written before the file system is filled or made read-only, as the
        // write would fail afterwards.
        if (r.fault != Fault::MissingFolder) writeFile(map, old);
        if (r.fault == Fault::FullDisk) {
            // Fill every free byte.
            const int fill = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(4096, 'f');
            // A short write still counts as progress, so the last bytes are taken too; the loop
            // ends at the first write that stores nothing.
            while (::write(fill, block.data(), block.size()) > 0) {
            }
            ::close(fill);
        }
        if (r.fault == Fault::ReadOnly) {
            ASSERT_EQ(small->setReadOnly(true), 0);
        }

        kvz::os::Disks disks({machine.f.procRoot(), machine.f.sysRoot()}, machine.status);
        std::ostringstream out;
        if (r.fault == Fault::Killed) {
            // Needs a child process, since the signal would otherwise end the test program. The
            // row's error is 0, so the checks of message and temporaries are passed over.
            const int status = runKilledAtTheSecondRecord(machine.f, map);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        } else if (r.fault == Fault::SizeLimit) {
            rlimit saved{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
            // With the signal ignored, a write past the limit fails with EFBIG instead of killing
            // this process.
            const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = saved;
            // Only the soft limit is lowered; the hard one stays, so the saved value can be set
            // again without privileges.
            limit.rlim_cur = 8;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
            // The result is kept and checked after limit and handler are restored, because the
            // 8-byte limit holds for every regular file this process writes, a redirected test log
            // included.
            const int rc = diskscan::run(disks, map, out);
            ::setrlimit(RLIMIT_FSIZE, &saved);
            ::signal(SIGXFSZ, previousHandler);
            EXPECT_EQ(rc, 1);
        } else {
            EXPECT_EQ(diskscan::run(disks, map, out), 1);
        }
        if (r.fault == Fault::ReadOnly) {
            EXPECT_EQ(small->setReadOnly(false), 0);
        }

        if (r.fault == Fault::MissingFolder) {
            // A failed run must not create the missing folder on its way.
            EXPECT_FALSE(std::filesystem::exists(folder + "/gone"));
        } else {
            EXPECT_EQ(readFile(map), old);
        }
        if (r.error != 0) {
            // The added line feed lets the number match on the first line as well, while still
            // requiring a line of its own: for ENOSPC, 28 on Linux, the search is for 28 between
            // two line feeds.
            const std::string shown = "\n" + out.str();
            EXPECT_NE(shown.find("\n" + std::to_string(r.error) + "\n"), std::string::npos) << shown;
            EXPECT_NE(out.str().find("The disk map " + map +
                                     " was not replaced: " + kvz::os::systemErrorText(r.error) + "\n"),
                      std::string::npos)
                << out.str();
            std::vector<std::string> left;
            if (r.fault != Fault::MissingFolder)
                for (const auto& e : std::filesystem::directory_iterator(folder))
                    if (e.path().filename().string().rfind("map.dat.", 0) == 0) left.push_back(e.path());
            EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
        }
    }
}

// The temporary maps beside `map`, by name.
std::vector<std::string> temporariesOf(const std::string& map) {
    // Matches by prefix alone, "map.dat." for map.dat, so the map itself is left out but
    // look-alike names count. The folder must exist, or the iterator throws. Directory order is
    // unspecified, hence the sort.
    std::vector<std::string> left;
    const std::filesystem::path path(map);
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind(path.filename().string() + ".", 0) == 0) left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    return left;
}

// The program on a machine of many drives, its output a pipe nobody reads: it holds its temporary
// map while it waits to print. The child, once the temporary is there.
kvz::os::ChildProcess blockedRun(const DiskFixture& f, const std::string& map) {
    kvz::os::ProcessOptions options;
    // env replaces itself with the program under the same process id, so a signal sent to the
    // child reaches the program.
    options.argv = {"/usr/bin/env", "KVZ_PROC_ROOT=" + f.procRoot(), "KVZ_SYS_ROOT=" + f.sysRoot(),
                    DISKSCAN_PROGRAM, map};
    options.output = kvz::os::ProcessOptions::Output::Pipe;
    kvz::os::ChildProcess child = kvz::os::ChildProcess::start(options);
    // tryWait() ends the wait early if the program exits before it is seen with a temporary; the
    // caller's check for exactly one then fails at once instead of after the hang guard.
    kvztest::waitUntil([&] { return temporariesOf(map).size() == 1 || child.tryWait(); });
    return child;
}

// A run stopped by SIGTERM (as the service stops it), SIGINT or SIGHUP removes its temporary map
// and ends as the signal would; one killed with SIGKILL leaves it, and the next run removes it:
// only regular files of a temporary's name that no live run holds, never the map, a link, a
// folder or another name. The map before stays until a run ends whole.
TEST(Diskscan, AStoppedRunLeavesNoTemporaryAndTheNextRunRemovesAKilledOnes) {
    DiskFixture f;
    f.disk("sda", 8, 0);
    f.partition("sda", "sda1", 8, 1);
    // Enough output to block on: 3000 lines of over 60 bytes are more than 180,000 bytes, while a
    // Linux pipe holds 65,536 by default.
    for (int i = 0; i < 3000; ++i) f.mount("8:1", "/mnt/drive" + std::to_string(i), "ext4", "/dev/sda1");
    const std::string map = f.path("map.dat"), old = records({{1, 0}});
    writeFile(map, old);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        kvz::os::ChildProcess child = blockedRun(f, map);
        ASSERT_EQ(temporariesOf(map).size(), 1u);
        child.signal(signal);
        const int status = child.wait();
        // For SIGTERM, 15, this is 143.
        EXPECT_EQ(status, 128 + signal);
        EXPECT_TRUE(temporariesOf(map).empty()) << testing::PrintToString(temporariesOf(map));
        EXPECT_EQ(readFile(map), old);
    }
    // Killed: its temporary stays, beside names the next run leaves alone.
    kvz::os::ChildProcess killed = blockedRun(f, map);
    const std::vector<std::string> left = temporariesOf(map);
    ASSERT_EQ(left.size(), 1u);
    killed.signal(SIGKILL);
    killed.wait();
    // SIGKILL cannot be caught, so the program has no chance to tidy up.
    EXPECT_EQ(temporariesOf(map), left);
    // The first three are spared for their names: five characters, seven, and six with an
    // underscore. The last three have six letters and are spared for what they are: a folder, a
    // link and a locked file.
    const std::vector<std::string> kept = {"map.dat.abcde",  "map.dat.abcdefg", "map.dat.ab_cde",
                                           "map.dat.Folder", "map.dat.LinkIt",  "map.dat.Locked"};
    for (const char* name : {"map.dat.abcde", "map.dat.abcdefg", "map.dat.ab_cde"})
        writeFile(f.path(name), "other");
    std::filesystem::create_directory(f.path("map.dat.Folder"));
    std::filesystem::create_symlink(f.path("map.dat.abcde"), f.path("map.dat.LinkIt"));
    writeFile(f.path("map.dat.Locked"), "a live run's");
    // The lock belongs to this open descriptor, so it must stay open until the run has been
    // checked. It conflicts with a lock tried through another open of the file, even in this same
    // process.
    const int live = ::open(f.path("map.dat.Locked").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    TwoDrives machine;
    std::ostringstream out;
    EXPECT_EQ(
        diskscan::run(kvz::os::Disks({machine.f.procRoot(), machine.f.sysRoot()}, machine.status), map, out),
        0);
    // The killed run's temporary, held in left, is not in this list, so equality proves both that
    // it was removed and that the six others stayed.
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(temporariesOf(map), expected);
    EXPECT_EQ(readFile(map), records({{0x801, 0}, {0x802, 0}}));
    ::close(live);
}

// The program itself, on a fixture named through its environment and in its working directory.
TEST(Diskscan, ProgramOnAFixture) {
    // The program has no FakeStatus and looks at the real paths, so one mount point is really
    // created and the other is not.
    DiskFixture f;
    f.disk("vda", 254, 0);
    f.partition("vda", "vda1", 254, 1);
    std::filesystem::create_directories(f.path("mnt/root"));
    f.mount("254:1", f.path("mnt/root"), "ext4", "/dev/vda1");
    f.mount("254:1", f.path("mnt/gone"), "ext4", "/dev/vda1");  // cannot be stat'ed: -1
    struct stat st {};
    ASSERT_EQ(::stat(f.path("mnt/root").c_str(), &st), 0);
    // The record carries the number of the file system the folder really lies on, not the
    // fixture's 254:1; that one still leads to vda and ordinal 0.
    int32_t rootNumber = kvz::os::Disks::foldDevice(st.st_dev);

    std::filesystem::create_directories(f.path("cwd"));
    kvz::os::ProcessOptions options;
    // No map path is given, so the program writes diskinfo.dat into its working directory, which
    // -C sets.
    options.argv = {
        "/usr/bin/env",  "-C", f.path("cwd"), "KVZ_PROC_ROOT=" + f.procRoot(), "KVZ_SYS_ROOT=" + f.sysRoot(),
        DISKSCAN_PROGRAM};
    options.output = kvz::os::ProcessOptions::Output::Pipe;
    auto child = kvz::os::ChildProcess::start(options);
    // The gone mount was added second but comes first, here and in the map: the order is not that
    // of the mount table.
    EXPECT_EQ(child.readAll(), "Partition disk0 is mounted to " + f.path("mnt/gone") +
                                   " on disk disk0 ( 0 )\n" + "Partition disk0 is mounted to " +
                                   f.path("mnt/root") + " on disk disk0 ( 0 )\n");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(readFile(f.path("cwd/diskinfo.dat")), records({{-1, 0}, {rootNumber, 0}}));

    EXPECT_EQ(kvz::os::runProcess({"/usr/bin/env", "KVZ_PROC_ROOT=" + f.procRoot(),
                                   "KVZ_SYS_ROOT=" + f.sysRoot(), DISKSCAN_PROGRAM, f.path("named.dat")},
                                  f.path("out.txt")),
              0);
    EXPECT_EQ(readFile(f.path("named.dat")), readFile(f.path("cwd/diskinfo.dat")));

    // Started with standard descriptors closed: the map is the records alone (no line of the
    // output lands in it) and the lines go where an open standard output points.
    for (const std::vector<int>& closed : std::vector<std::vector<int>>{{1}, {0, 1, 2}, {0}}) {
        // A newly opened file gets the lowest free descriptor, so with 1 closed the map could
        // become standard output and receive the printed lines.
        SCOPED_TRACE(testing::PrintToString(closed));
        const std::string map = f.path("closed.dat"), out = f.path("closed.txt");
        EXPECT_EQ(kvztest::runWithClosedDescriptors(
                      {DISKSCAN_PROGRAM, map},
                      {"KVZ_PROC_ROOT=" + f.procRoot(), "KVZ_SYS_ROOT=" + f.sysRoot()}, closed, out),
                  0);
        EXPECT_EQ(readFile(map), records({{-1, 0}, {rootNumber, 0}}));
        // Standard output is still open only in the row that closes 0 alone, so the lines are
        // expected in that row and must be absent in the other two.
        EXPECT_EQ(readFile(out).find("Partition") != std::string::npos, closed.size() == 1 && closed[0] == 0);
    }
}

// Expected values come from the library on the same machine, with both root variables removed, so
// the case holds for whatever drives there are, even none.
TEST(Diskscan, ProgramOnThisMachine) {
    kvztest::TempDir dir;
    std::string map = dir.file("discinfo.dat");
    kvz::os::ProcessOptions options;
    options.argv = {"/usr/bin/env", "-u", "KVZ_PROC_ROOT", "-u", "KVZ_SYS_ROOT", DISKSCAN_PROGRAM, map};
    options.output = kvz::os::ProcessOptions::Output::Pipe;
    auto child = kvz::os::ChildProcess::start(options);
    std::vector<std::string> lines;
    // Reads to the end before wait(), so the child cannot hang on a full pipe.
    for (std::string line; child.readLine(line);) lines.push_back(line);
    EXPECT_EQ(child.wait(), 0);

    auto drives = kvz::os::Disks(kvz::os::DiskSettings{}).fixedDrives();
    auto map_records = kvz::os::readDiskMapFile(map);
    EXPECT_EQ(readFile(map).size(), 8 * drives.size());
    // Must stop the case on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(map_records.size(), drives.size());
    size_t partitionLines = 0;
    // Adds 1 for each line that starts with the word; error lines for drives that cannot be looked
    // at are not counted.
    for (const auto& line : lines) partitionLines += line.rfind("Partition ", 0) == 0;
    EXPECT_EQ(partitionLines, drives.size());
    for (size_t i = 0; i < drives.size(); ++i)
        EXPECT_EQ(map_records[i].driveNumber, kvz::os::Disks::foldDevice(drives[i].major, drives[i].minor));
}

}  // namespace
