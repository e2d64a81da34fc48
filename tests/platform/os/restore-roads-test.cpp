// The roads of a staged restore target over a table written out by hand: targets (a new name, an
// existing file smaller, equal or larger than the data, another owner's file of mode 0640, a hard
// link) x file systems (the test folder's, a tiny tmpfs with room for one copy only, one taken to
// lack unnamed files and hard links) x ends (published, aborted half way). Each row says the road
// it takes and what the name holds at the end; every row checks the file's inode, owner, group,
// links and mode, and that no temporary name is left. Then a file that does not fit, and the names
// a killed run left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/restore-target.h"
#include "platform/os/sequential-file.h"
#include "tests/e2e/small-file-system.h"
#include "tests/support/temp-dir.h"

namespace kvz::os {
namespace {

using kvztest::readFile;
using kvztest::TempDir;
using kvztest::writeFile;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// The file system of a row, and the names found in a folder.
enum class Fs { Normal, Tiny, Lacking };

// Makes the KVZ_RESTORE_FS_LACKS of a row, and clears it again.
class Lacking {
  public:
    explicit Lacking(bool on) {
        if (on) ::setenv("KVZ_RESTORE_FS_LACKS", "tmpfile,link", 1);
    }
    ~Lacking() { ::unsetenv("KVZ_RESTORE_FS_LACKS"); }
};

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string bytes(size_t n, char c) {
    std::string s(n, c);
    for (size_t i = 0; i < n; i += 4096) s[i] = static_cast<char>('a' + (i / 4096) % 26);
    return s;
}

enum class Target { New, Smaller, Equal, Larger, Foreign, HardLink };
enum class End { Published, Aborted };
// What the name holds at the end.
enum class After { New, Old, Nothing, Incomplete };

struct Row {
    Fs fs;
    Target target;
    End end;
    TargetRoad road;
    After after;
};

// Old and new sizes: on the tiny file system (4 MiB) smaller and equal leave no room for a staging
// file and the copy's growth; larger does.
size_t oldSize(Target t) {
    switch (t) {
        case Target::New:
            return 0;
        case Target::Equal:
            return 2560 * kKiB;
        case Target::Larger:
            return 3 * kMiB;
        default:
            return 512 * kKiB;
    }
}
size_t newSize(Target t) {
    return t == Target::Larger ? 512 * kKiB : 2560 * kKiB;
}

const char* fsName(Fs fs) {
    return fs == Fs::Normal ? "normal" : fs == Fs::Tiny ? "tiny" : "lacking";
}

TEST(RestoreRoads, EachTargetTakesTheRoadItsRoomAllowsAndKeepsWhatItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a tmpfs is mounted and files given to other users";
    using R = TargetRoad;
    const Row rows[] = {
        {Fs::Normal, Target::New, End::Published, R::NewName, After::New},
        {Fs::Normal, Target::New, End::Aborted, R::NewName, After::Nothing},
        {Fs::Normal, Target::Smaller, End::Published, R::CopyInto, After::New},
        {Fs::Normal, Target::Smaller, End::Aborted, R::CopyInto, After::Old},
        {Fs::Normal, Target::Equal, End::Published, R::CopyInto, After::New},
        {Fs::Normal, Target::Larger, End::Published, R::CopyInto, After::New},
        {Fs::Normal, Target::Foreign, End::Published, R::CopyInto, After::New},
        {Fs::Normal, Target::HardLink, End::Published, R::CopyInto, After::New},
        {Fs::Tiny, Target::New, End::Published, R::NewName, After::New},
        {Fs::Tiny, Target::Smaller, End::Published, R::InPlace, After::New},
        {Fs::Tiny, Target::Smaller, End::Aborted, R::InPlace, After::Incomplete},
        {Fs::Tiny, Target::Equal, End::Published, R::InPlace, After::New},
        {Fs::Tiny, Target::Larger, End::Published, R::CopyInto, After::New},
        {Fs::Tiny, Target::Larger, End::Aborted, R::CopyInto, After::Old},
        {Fs::Tiny, Target::Foreign, End::Published, R::InPlace, After::New},
        {Fs::Tiny, Target::HardLink, End::Published, R::InPlace, After::New},
        {Fs::Lacking, Target::New, End::Published, R::NewName, After::New},
        {Fs::Lacking, Target::New, End::Aborted, R::NewName, After::Nothing},
        {Fs::Lacking, Target::Smaller, End::Published, R::CopyInto, After::New},
        {Fs::Lacking, Target::Smaller, End::Aborted, R::CopyInto, After::Old},
        {Fs::Lacking, Target::Larger, End::Published, R::CopyInto, After::New},
        {Fs::Lacking, Target::Foreign, End::Published, R::CopyInto, After::New},
    };
    TempDir base;
    const std::string tinyDir = base.file("tiny");
    e2e::SmallFileSystem tiny(tinyDir, 4 * kMiB);
    ASSERT_TRUE(tiny.skipReason().empty()) << tiny.skipReason();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(fsName(row.fs)) + ", target " +
                     std::to_string(static_cast<int>(row.target)) + ", end " +
                     std::to_string(static_cast<int>(row.end)));
        const std::string dir = row.fs == Fs::Tiny ? tinyDir : base.file("normal");
        std::filesystem::remove_all(dir + "/t");
        std::filesystem::remove_all(dir + "/link");
        std::filesystem::create_directories(dir);
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        const std::string name = dir + "/t";
        const std::string old = bytes(oldSize(row.target), 'o');
        const std::string data = bytes(newSize(row.target), 'n');
        struct stat before {};
        if (row.target != Target::New) {
            writeFile(name, old);
            ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
            if (row.target == Target::Foreign) {
                ASSERT_EQ(::chown(name.c_str(), 1234, 2345), 0);
                ASSERT_EQ(::chmod(name.c_str(), 0640), 0);
            }
            if (row.target == Target::HardLink) {
                ASSERT_EQ(::link(name.c_str(), (dir + "/link").c_str()), 0);
            }
            ASSERT_EQ(::stat(name.c_str(), &before), 0);
        }
        {
            Lacking lacking(row.fs == Fs::Lacking);
            RestoreTarget t = openRestoreTarget(name, O_WRONLY, 0600, TargetWrite::Staged, data.size());
            EXPECT_EQ(t.road(), row.road);
            EXPECT_EQ(t.inPlace(), row.road == R::InPlace);
            const size_t upTo = row.end == End::Aborted ? data.size() / 2 : data.size();
            ASSERT_EQ(::pwrite(t.fd, data.data(), upTo, 0), static_cast<ssize_t>(upTo));
            // The staging file's mode is never the existing file's.
            if (t.staged()) {
                ASSERT_EQ(::fchmod(t.fd, 0600), 0);
            }
            if (row.end == End::Published) publishRestoreTarget(t, t.fd);
        }
        switch (row.after) {
            case After::New:
                EXPECT_TRUE(readFile(name) == data);
                break;
            case After::Old:
                EXPECT_TRUE(readFile(name) == old);
                break;
            case After::Nothing:
                EXPECT_FALSE(std::filesystem::exists(name));
                break;
            case After::Incomplete:
                EXPECT_TRUE(readFile(name) != old && readFile(name) != data);
                break;
        }
        if (row.target != Target::New) {
            struct stat now {};
            ASSERT_EQ(::stat(name.c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, before.st_ino);
            EXPECT_EQ(now.st_uid, before.st_uid);
            EXPECT_EQ(now.st_gid, before.st_gid);
            EXPECT_EQ(now.st_nlink, before.st_nlink);
            EXPECT_EQ(now.st_mode & 07777, before.st_mode & 07777);
            if (row.target == Target::HardLink) {
                EXPECT_TRUE(readFile(dir + "/link") == readFile(name));
            }
        }
        // No temporary name is left beside it.
        std::vector<std::string> want;
        if (row.target == Target::HardLink) want.push_back("link");
        if (row.after != After::Nothing) want.push_back("t");
        EXPECT_EQ(namesIn(dir), want);
    }
}

// Data that does not fit even in place is refused before the file is touched; on the tiny file
// system a second file then still restores.
TEST(RestoreRoads, DataThatDoesNotFitInPlaceIsRefusedAndTheFileKeptAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a tmpfs is mounted";
    TempDir base;
    const std::string dir = base.file("tiny");
    e2e::SmallFileSystem tiny(dir, 4 * kMiB);
    ASSERT_TRUE(tiny.skipReason().empty()) << tiny.skipReason();
    const std::string old = bytes(kMiB, 'o');
    writeFile(dir + "/big", old);
    try {
        RestoreTarget t = openRestoreTarget(dir + "/big", O_WRONLY, 0600, TargetWrite::Staged, 5 * kMiB);
        ADD_FAILURE() << "opened on road " << static_cast<int>(t.road());
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ENOSPC);
        EXPECT_NE(std::string(e.what()).find("left as it was"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(readFile(dir + "/big") == old);
    const std::string data = bytes(512 * kKiB, 'n');
    RestoreTarget t = openRestoreTarget(dir + "/small", O_WRONLY, 0600, TargetWrite::Staged, data.size());
    ASSERT_EQ(::pwrite(t.fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    publishRestoreTarget(t, t.fd);
    EXPECT_TRUE(readFile(dir + "/small") == data);
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"big", "small"}));
}

// The file stages' road: a staged SequentialFile over a file with room in place only is written in
// place once it is begun (after its claim), through the descriptor the file holds.
TEST(RestoreRoads, AStagedSequentialFileWithRoomInPlaceOnlyIsWrittenInPlaceOnceBegun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a tmpfs is mounted";
    TempDir base;
    const std::string dir = base.file("tiny");
    e2e::SmallFileSystem tiny(dir, 4 * kMiB);
    ASSERT_TRUE(tiny.skipReason().empty()) << tiny.skipReason();
    writeFile(dir + "/s", bytes(512 * kKiB, 'o'));
    const std::string data = bytes(2560 * kKiB, 'n');
    SequentialFile file = SequentialFile::openStaged(dir + "/s", data.size());
    ASSERT_TRUE(file.inPlace());
    EXPECT_TRUE(readFile(dir + "/s") == bytes(512 * kKiB, 'o'));  // nothing changed before begin()
    file.begin();
    file.writeAt(data.data(), data.size(), 0);
    file.syncData();
    file.publish();
    file.close();
    EXPECT_TRUE(readFile(dir + "/s") == data);
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"s"}));
}

// A run killed while it stages under a temporary name leaves that name; the next staging under a
// temporary name in the folder removes it.
TEST(RestoreRoads, TheTemporaryNamesOfAKilledRunGoWithTheNextRunIntoTheFolder) {
    TempDir dir;
    Lacking lacking(true);
    writeFile(dir.file("t"), "old bytes");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RestoreTarget t = openRestoreTarget(dir.file("t"), O_WRONLY, 0600, TargetWrite::Staged, 4);
        if (::write(t.fd, "new!", 4) != 4) ::_exit(3);
        ::kill(::getpid(), SIGKILL);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(namesIn(dir.path()).size(), 2u);
    // This process's number with another start time: a killed run's whose number was given again.
    writeFile(dir.file(".u.kvz-" + std::to_string(::getpid()) + "-1-0"), "x");
    EXPECT_EQ(readFile(dir.file("t")), "old bytes");
    RestoreTarget t = openRestoreTarget(dir.file("u"), O_WRONLY, 0600, TargetWrite::Staged, 4);
    ASSERT_EQ(::write(t.fd, "data", 4), 4);
    publishRestoreTarget(t, t.fd);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"t", "u"}));
    EXPECT_EQ(readFile(dir.file("u")), "data");
}

}  // namespace
}  // namespace kvz::os
