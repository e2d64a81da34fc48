// Where a restore may write: the two tests of the rule on their own, the walk of a target's path
// over a table of planted links, foreign files and made folders (root only: links, files and
// folders are given to other users), and names swapped during the walk.
#include "platform/os/restore-target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/os/sequential-file.h"
#include "tests/support/temp-dir.h"

namespace kvz::os {
namespace {

using kvztest::readFile;
using kvztest::TempDir;
using kvztest::writeFile;

constexpr uid_t kSelf = 0;
constexpr uid_t kFolderOwner = 4321;
constexpr uid_t kOther = 1234;

struct Folder {
    mode_t mode;
    bool othersWrite;  // a group or other users can write it
};
constexpr Folder kFolders[] = {{0755, false}, {01755, false}, {0775, true},  {0757, true},
                               {0777, true},  {01777, true},  {01770, true}, {01757, true}};
constexpr uid_t kOwners[] = {kSelf, kFolderOwner, kOther};

TEST(RestoreTargetRule, ALinkIsFollowedUnlessAnotherUsersInAFolderOthersCanWrite) {
    for (const Folder& folder : kFolders) {
        for (const uid_t owner : kOwners) {
            SCOPED_TRACE(::testing::Message() << std::oct << folder.mode << std::dec << " link of " << owner);
            EXPECT_EQ(mayFollowLink(owner, kSelf, kFolderOwner, S_IFDIR | folder.mode),
                      owner != kOther || !folder.othersWrite);
        }
    }
    // The follower is whoever writes, root or not.
    EXPECT_TRUE(mayFollowLink(kOther, kOther, kFolderOwner, S_IFDIR | 01777));
    EXPECT_FALSE(mayFollowLink(kOther, 500, kFolderOwner, S_IFDIR | 01777));
}

TEST(RestoreTargetRule, AFileIsWrittenUnlessAnotherUsersInAStickyFolderOthersCanWrite) {
    for (const Folder& folder : kFolders) {
        for (const uid_t owner : kOwners) {
            SCOPED_TRACE(::testing::Message() << std::oct << folder.mode << std::dec << " file of " << owner);
            const bool sticky = (folder.mode & S_ISVTX) != 0;
            EXPECT_EQ(mayWriteFile(owner, kSelf, kFolderOwner, S_IFDIR | folder.mode),
                      owner != kOther || !sticky || !folder.othersWrite);
        }
    }
}

// A tree under a private folder: `victim` (root's, 0600) and `etc/x` (root's, 0600) that planted
// links aim at, and folders of each kind owned by kFolderOwner.
class RestoreTargetWalk : public ::testing::Test {
  public:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: links, files and folders are given to other users";
        writeFile(path("victim"), "secret");
        ASSERT_EQ(::chmod(path("victim").c_str(), 0600), 0);
        writeFile(path("etc/x"), "secret");
        ASSERT_EQ(::chmod(path("etc/x").c_str(), 0600), 0);
        for (const char* f : {"sticky", "group", "open", "own"}) ASSERT_EQ(::mkdir(path(f).c_str(), 0755), 0);
        folder("sticky", 01777);
        folder("group", 0775);
        folder("open", 0777);
        folder("own", 0755);
    }
    std::string path(const std::string& name) const { return dir_.file(name); }
    void folder(const std::string& name, mode_t mode) const {
        ASSERT_EQ(::chown(path(name).c_str(), kFolderOwner, kFolderOwner), 0);
        ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
    }
    // A link `name` to `to`, owned by owner.
    void link(const std::string& name, const std::string& to, uid_t owner) const {
        ASSERT_EQ(::symlink(to.c_str(), path(name).c_str()), 0);
        ASSERT_EQ(::lchown(path(name).c_str(), owner, owner), 0);
    }
    // A file `name` of owner, mode 0666.
    void file(const std::string& name, uid_t owner) const {
        writeFile(path(name), "theirs");
        ASSERT_EQ(::chown(path(name).c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(path(name).c_str(), 0666), 0);
    }

  protected:
    TempDir dir_;
};

struct WalkCase {
    const char* what;
    std::function<void(RestoreTargetWalk&)> plant;
    const char* target;   // below the tree
    int code;             // 0: opened
    const char* written;  // the file that then holds "new"; none for a new file at the target
};

const WalkCase kWalkCases[] = {
    {"a new name in a plain folder", [](RestoreTargetWalk&) {}, "sticky/new", 0, "sticky/new"},
    {"another user's link as the target folder in a sticky folder",
     [](RestoreTargetWalk& t) { t.link("sticky/rest", "../etc", kOther); }, "sticky/rest/x", EACCES, nullptr},
    {"another user's link two levels up",
     [](RestoreTargetWalk& t) {
         t.link("sticky/up", "../etc", kOther);
         std::filesystem::create_directories(t.path("etc/a/b"));
     },
     "sticky/up/a/b/x", EACCES, nullptr},
    {"another user's link in a folder its group can write",
     [](RestoreTargetWalk& t) { t.link("group/rest", "../etc", kOther); }, "group/rest/x", EACCES, nullptr},
    {"another user's link at the last name",
     [](RestoreTargetWalk& t) { t.link("open/x", "../victim", kOther); }, "open/x", EACCES, nullptr},
    {"another user's dangling link at the last name",
     [](RestoreTargetWalk& t) { t.link("sticky/x", "../planted", kOther); }, "sticky/x", EACCES, nullptr},
    {"root's own links in a sticky folder",
     [](RestoreTargetWalk& t) {
         t.link("sticky/rest", "../etc", kSelf);
         t.link("sticky/last", "../etc/x", kSelf);
     },
     "sticky/rest/x", 0, "etc/x"},
    {"root's own link at the last name",
     [](RestoreTargetWalk& t) { t.link("sticky/last", "../etc/x", kSelf); }, "sticky/last", 0, "etc/x"},
    {"the folder owner's link", [](RestoreTargetWalk& t) { t.link("sticky/rest", "../etc", kFolderOwner); },
     "sticky/rest/x", 0, "etc/x"},
    {"another user's link in a folder only its owner can write",
     [](RestoreTargetWalk& t) { t.link("own/rest", "../etc", kOther); }, "own/rest/x", 0, "etc/x"},
    {"root's link to an absolute path",
     [](RestoreTargetWalk& t) { t.link("sticky/abs", t.path("etc"), kSelf); }, "sticky/abs/x", 0, "etc/x"},
    {"root's link to another user's link",
     [](RestoreTargetWalk& t) {
         t.link("open/theirs", "../etc", kOther);
         t.link("own/mine", "../open/theirs", kSelf);
     },
     "own/mine/x", EACCES, nullptr},
    {"a dangling link of root: nothing is made through it",
     [](RestoreTargetWalk& t) { t.link("own/x", "../planted", kSelf); }, "own/x", ENOENT, nullptr},
    {"a link to itself", [](RestoreTargetWalk& t) { t.link("own/loop", "loop", kSelf); }, "own/loop/x", ELOOP,
     nullptr},
    {"\"..\" in the path", [](RestoreTargetWalk&) {}, "own/../etc/x", 0, "etc/x"},
    {"a missing folder", [](RestoreTargetWalk&) {}, "own/none/x", ENOENT, nullptr},
    {"another user's file in a sticky folder", [](RestoreTargetWalk& t) { t.file("sticky/x", kOther); },
     "sticky/x", EACCES, nullptr},
    {"another user's file in a sticky folder its group can write",
     [](RestoreTargetWalk& t) {
         t.file("group/x", kOther);
         t.folder("group", 01770);
     },
     "group/x", EACCES, nullptr},
    {"another user's file in a folder without the sticky bit",
     [](RestoreTargetWalk& t) { t.file("open/x", kOther); }, "open/x", 0, "open/x"},
    {"the folder owner's file in a sticky folder",
     [](RestoreTargetWalk& t) { t.file("sticky/x", kFolderOwner); }, "sticky/x", 0, "sticky/x"},
    {"root's link to another user's file in a sticky folder",
     [](RestoreTargetWalk& t) {
         t.file("sticky/x", kOther);
         t.link("own/to", "../sticky/x", kSelf);
     },
     "own/to", EACCES, nullptr},
    {"a folder as the last name", [](RestoreTargetWalk&) {}, "own/", EISDIR, nullptr},
};

TEST_F(RestoreTargetWalk, EveryLinkAndForeignFileOnThePathIsJudgedByTheRule) {
    for (const WalkCase& c : kWalkCases) {
        SCOPED_TRACE(c.what);
        TearDown();
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        SetUp();
        c.plant(*this);
        struct stat before {};
        const bool existed = c.written != nullptr && ::stat(path(c.written).c_str(), &before) == 0;
        int code = 0;
        bool refused = false;
        try {
            RestoreTarget t = openRestoreTarget(path(c.target), O_WRONLY, 0600);
            EXPECT_TRUE(t.entry.valid());
            EXPECT_EQ(t.created, !existed);
            EXPECT_EQ(::ftruncate(t.fd, 0), 0);
            EXPECT_EQ(::write(t.fd, "new", 3), 3);
            ::close(t.fd);
        } catch (const TargetRefused& e) {
            code = e.code();
            refused = true;
        } catch (const OsError& e) {
            code = e.code();
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(refused, c.code == EACCES);
        if (c.written != nullptr) {
            EXPECT_EQ(readFile(path(c.written)), "new");
            struct stat after {};
            ASSERT_EQ(::stat(path(c.written).c_str(), &after), 0);
            // Written in place: the same file, its owner kept.
            if (existed) {
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(after.st_uid, before.st_uid);
            }
        }
        for (const char* victim : {"victim", "etc/x"}) {
            if (c.written != nullptr && std::string(c.written) == victim) continue;
            EXPECT_EQ(readFile(path(victim)), "secret") << victim;
            struct stat st {};
            ASSERT_EQ(::stat(path(victim).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << victim;
        }
        EXPECT_FALSE(std::filesystem::exists(path("planted")));
        if (c.code == EACCES) {
            for (const char* theirs : {"sticky/x", "group/x"}) {
                if (std::filesystem::is_regular_file(path(theirs))) {
                    EXPECT_EQ(readFile(path(theirs)), "theirs");
                }
            }
        }
    }
}

TEST_F(RestoreTargetWalk, FoldersAreMadeAlongThePathUnderTheSameRule) {
    makeRestoreFolders(path("own/a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(path("own/a/b/c")));
    makeRestoreFolders(path("own/a/b/c"));  // there already

    link("own/mine", "../etc", kSelf);
    makeRestoreFolders(path("own/mine/made"));
    EXPECT_TRUE(std::filesystem::is_directory(path("etc/made")));

    link("sticky/theirs", "../etc", kOther);
    try {
        makeRestoreFolders(path("sticky/theirs/d/e"));
        ADD_FAILURE() << "followed another user's link";
    } catch (const TargetRefused& e) {
        EXPECT_EQ(e.code(), EACCES);
    }
    EXPECT_FALSE(std::filesystem::exists(path("etc/d")));
    EXPECT_TRUE(std::filesystem::is_symlink(path("sticky/theirs")));
}

TEST_F(RestoreTargetWalk, AFileMadeByTheWalkIsRemovedByItsEntryOnlyWhileItIsThatFile) {
    RestoreTarget t = openRestoreTarget(path("own/new"), O_WRONLY, 0640);
    ASSERT_TRUE(t.created);
    struct stat st {};
    ASSERT_EQ(::fstat(t.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ::close(t.fd);
    // Another file under the name by now: it stays.
    ASSERT_EQ(::rename(path("own/new").c_str(), path("own/kept").c_str()), 0);
    writeFile(path("own/new"), "other");
    EXPECT_FALSE(t.entry.removeIfStill(st.st_dev, st.st_ino));
    EXPECT_EQ(readFile(path("own/new")), "other");
    ASSERT_EQ(::rename(path("own/kept").c_str(), path("own/new").c_str()), 0);
    EXPECT_TRUE(t.entry.removeIfStill(st.st_dev, st.st_ino));
    EXPECT_FALSE(std::filesystem::exists(path("own/new")));
}

// A name of the path flips between a folder of root and another user's link while targets below
// it are opened: the victim is never reached.
TEST_F(RestoreTargetWalk, AFolderSwappedForAnotherUsersLinkDuringTheWalkIsNeverFollowed) {
    std::filesystem::create_directories(path("sticky/real"));
    link("sticky/planted", "../etc", kOther);
    struct stat victim {};
    ASSERT_EQ(::stat(path("etc/x").c_str(), &victim), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int i = 0; !stop.load(); ++i) {
            if (i % 2 == 0) {
                ::rename(path("sticky/real").c_str(), path("sticky/rest").c_str());
                ::rename(path("sticky/rest").c_str(), path("sticky/real").c_str());
            } else {
                ::link(path("sticky/planted").c_str(), path("sticky/tmp").c_str());  // the link itself
                ::rename(path("sticky/tmp").c_str(), path("sticky/rest").c_str());
                ::unlink(path("sticky/rest").c_str());
            }
        }
    });
    int opened = 0;
    int failed = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < until; ++i) {
        try {
            RestoreTarget t = openRestoreTarget(path("sticky/rest/x"), O_WRONLY, 0600);
            struct stat st {};
            EXPECT_EQ(::fstat(t.fd, &st), 0);
            EXPECT_FALSE(st.st_dev == victim.st_dev && st.st_ino == victim.st_ino);
            ::close(t.fd);
            ++opened;
        } catch (const OsError& e) {
            EXPECT_TRUE(e.code() == EACCES || e.code() == ENOENT || e.code() == EAGAIN) << e.what();
            ++failed;
        }
    }
    stop.store(true);
    swapper.join();
    EXPECT_EQ(readFile(path("etc/x")), "secret");
    EXPECT_GT(opened + failed, 0);
}

// The last name flips between a file of root and another user's link during the in-place open.
TEST_F(RestoreTargetWalk, ANameSwappedForAnotherUsersLinkDuringTheOpenIsNeverFollowed) {
    const std::string name = path("sticky/x");
    const std::string plain = path("sticky/plain");
    link("sticky/planted", "../victim", kOther);
    struct stat victim {};
    ASSERT_EQ(::stat(path("victim").c_str(), &victim), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int i = 0; !stop.load(); ++i) {
            ::unlink(plain.c_str());
            if (i % 2 == 0) {
                writeFile(plain, "");
                ::rename(plain.c_str(), name.c_str());
            } else {
                ::link(path("sticky/planted").c_str(), plain.c_str());
                ::rename(plain.c_str(), name.c_str());
            }
        }
    });
    int opened = 0;
    int refused = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < until; ++i) {
        try {
            SequentialFile f = SequentialFile::openInPlace(name);
            struct stat st {};
            ASSERT_EQ(::fstat(f.fd(), &st), 0);
            EXPECT_FALSE(st.st_dev == victim.st_dev && st.st_ino == victim.st_ino);
            ++opened;
        } catch (const OsError& e) {
            EXPECT_TRUE(e.code() == EACCES || e.code() == EAGAIN || e.code() == ENOENT) << e.what();
            ++refused;
        }
    }
    stop.store(true);
    swapper.join();
    EXPECT_EQ(readFile(path("victim")), "secret");
    EXPECT_GT(opened + refused, 0);
}

}  // namespace
}  // namespace kvz::os
