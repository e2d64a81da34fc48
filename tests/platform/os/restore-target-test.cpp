// Where a restore may write: the two tests of the rule on their own, the walk of a target's path
// over a table of planted links, foreign files and made folders, every kind of entry at the last
// name by owner and folder mode (root only: entries are given to other users), and names swapped
// during the walk; the run's claims on the files its targets reach, and the removal of a file the
// run could not finish.
#include "platform/os/restore-target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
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
            EXPECT_EQ(mayWriteFile(S_IFREG | 0644, owner, kSelf, kFolderOwner, S_IFDIR | folder.mode),
                      owner != kOther || !sticky || !folder.othersWrite);
        }
    }
}

TEST(RestoreTargetRule, AnyOtherEntryIsOpenedUnlessAnotherUsersInAFolderOthersCanWrite) {
    for (const mode_t kind : {S_IFIFO, S_IFSOCK, S_IFBLK, S_IFCHR, S_IFDIR}) {
        for (const Folder& folder : kFolders) {
            for (const uid_t owner : kOwners) {
                SCOPED_TRACE(::testing::Message()
                             << std::oct << kind << " in " << folder.mode << std::dec << " of " << owner);
                EXPECT_EQ(mayWriteFile(kind | 0666, owner, kSelf, kFolderOwner, S_IFDIR | folder.mode),
                          owner != kOther || !folder.othersWrite);
            }
        }
    }
    EXPECT_TRUE(mayWriteFile(S_IFIFO | 0666, kOther, kOther, kFolderOwner, S_IFDIR | 01777));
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
    // A FIFO or a folder `name` of owner.
    void fifo(const std::string& name, uid_t owner) const {
        ASSERT_EQ(::mkfifo(path(name).c_str(), 0666), 0);
        ASSERT_EQ(::chown(path(name).c_str(), owner, owner), 0);
    }
    void subfolder(const std::string& name, uid_t owner) const {
        ASSERT_EQ(::mkdir(path(name).c_str(), 0777), 0);
        ASSERT_EQ(::chown(path(name).c_str(), owner, owner), 0);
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
    {"root's folder at the last name in a sticky folder",
     [](RestoreTargetWalk& t) { t.subfolder("sticky/x", kSelf); }, "sticky/x", EISDIR, nullptr},
    {"another user's folder at the last name in a sticky folder",
     [](RestoreTargetWalk& t) { t.subfolder("sticky/x", kOther); }, "sticky/x", EACCES, nullptr},
    {"another user's FIFO in a folder without the sticky bit",
     [](RestoreTargetWalk& t) { t.fifo("open/x", kOther); }, "open/x", EACCES, nullptr},
    {"root's FIFO without a reader: never waited on", [](RestoreTargetWalk& t) { t.fifo("sticky/x", kSelf); },
     "sticky/x", ENXIO, nullptr},
    {"root's link to another user's FIFO in a sticky folder",
     [](RestoreTargetWalk& t) {
         t.fifo("sticky/x", kOther);
         t.link("own/to", "../sticky/x", kSelf);
     },
     "own/to", EACCES, nullptr},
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
            ::close(t.release());
        } catch (const TargetRefused& e) {
            code = e.code();
            refused = true;
        } catch (const OsError& e) {
            code = e.code();
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(refused,
                  c.code == EACCES || std::string(c.what).find("nothing is made") != std::string::npos);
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

enum class Entry { Link, File, Fifo, Socket, CharDevice, BlockDevice, Folder };

struct EntryKind {
    Entry entry;
    const char* what;
    int opened;  // the code when the entry is not refused: 0 opened, else the open's error
};
const EntryKind kEntryKinds[] = {
    {Entry::Link, "a link to root's file", 0},    {Entry::File, "a regular file", 0},
    {Entry::Fifo, "a FIFO with a reader", 0},     {Entry::Socket, "a socket", ENXIO},
    {Entry::CharDevice, "a character device", 0}, {Entry::BlockDevice, "a block device of no disk", ENXIO},
    {Entry::Folder, "a folder", EISDIR},
};

// Makes `name` of the kind, owned by owner; false when the system allows no such entry here.
bool plantEntry(Entry entry, const std::string& name, const std::string& victim, uid_t owner) {
    int made = 0;
    switch (entry) {
        case Entry::Link:
            made = ::symlink(victim.c_str(), name.c_str());
            break;
        case Entry::File:
            writeFile(name, "theirs");
            break;
        case Entry::Fifo:
            made = ::mkfifo(name.c_str(), 0666);
            break;
        case Entry::Socket: {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (name.size() >= sizeof(address.sun_path)) return false;
            name.copy(address.sun_path, name.size());
            made = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
            ::close(fd);
            break;
        }
        case Entry::CharDevice:
            made = ::mknod(name.c_str(), S_IFCHR | 0666, ::makedev(1, 3));
            break;
        case Entry::BlockDevice:
            // No driver has block major 0: opening it touches no disk and makes none.
            made = ::mknod(name.c_str(), S_IFBLK | 0666, ::makedev(0, 0));
            break;
        case Entry::Folder:
            made = ::mkdir(name.c_str(), 0777);
            break;
    }
    if (made != 0 && errno == EPERM) return false;
    EXPECT_EQ(made, 0) << name << ": " << std::strerror(errno);
    EXPECT_EQ(::lchown(name.c_str(), owner, owner), 0) << name;
    return made == 0;
}

// Every kind of entry at the last name, of each owner, in a folder of each mode: refused by the
// rule, or opened as it is (or failed without waiting); the entry and its folder left as they were.
TEST_F(RestoreTargetWalk, EveryKindOfEntryAtTheLastNameIsJudgedByItsOwnerAndFolder) {
    int row = 0;
    for (const EntryKind& kind : kEntryKinds) {
        for (const Folder& folder : kFolders) {
            for (const uid_t owner : kOwners) {
                SCOPED_TRACE(::testing::Message()
                             << kind.what << " of " << owner << " in a folder " << std::oct << folder.mode);
                const std::string base = path("k" + std::to_string(++row));
                const std::string victim = base + "/victim";
                const std::string target = base + "/f/x";
                writeFile(victim, "secret");
                ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
                ASSERT_EQ(::mkdir((base + "/f").c_str(), 0755), 0);
                if (!plantEntry(kind.entry, target, victim, owner)) {
                    std::cout << "not tried (the system makes no such entry here): " << kind.what << "\n";
                    continue;
                }
                ASSERT_EQ(::chown((base + "/f").c_str(), kFolderOwner, kFolderOwner), 0);
                ASSERT_EQ(::chmod((base + "/f").c_str(), folder.mode), 0);
                int reader = -1;
                if (kind.entry == Entry::Fifo)
                    reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                struct stat before {};
                ASSERT_EQ(::lstat(target.c_str(), &before), 0);

                const bool refused =
                    kind.entry == Entry::Link
                        ? !mayFollowLink(owner, kSelf, kFolderOwner, S_IFDIR | folder.mode)
                        : owner == kOther &&
                              (kind.entry == Entry::File ? (folder.mode & S_ISVTX) != 0 : true) &&
                              folder.othersWrite;
                int code = 0;
                bool wasRefused = false;
                try {
                    RestoreTarget t = openRestoreTarget(target, O_WRONLY, 0600);
                    struct stat opened {};
                    EXPECT_EQ(::fstat(t.fd, &opened), 0);
                    struct stat expected {};
                    ASSERT_EQ(::stat(target.c_str(), &expected), 0);
                    EXPECT_EQ(opened.st_ino, expected.st_ino);
                    EXPECT_FALSE(t.created);
                    EXPECT_EQ(::fcntl(t.fd, F_GETFL) & O_NONBLOCK, 0);  // not asked for
                    ::close(t.release());
                } catch (const TargetRefused& e) {
                    code = e.code();
                    wasRefused = true;
                } catch (const OsError& e) {
                    code = e.code();
                }
                if (reader >= 0) {
                    char byte = 0;
                    EXPECT_LE(::read(reader, &byte, 1), 0);
                    ::close(reader);
                }
                EXPECT_EQ(wasRefused, refused);
                EXPECT_EQ(code, refused ? EACCES : kind.opened);

                struct stat after {};
                ASSERT_EQ(::lstat(target.c_str(), &after), 0);
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(after.st_mode, before.st_mode);
                EXPECT_EQ(after.st_uid, owner);
                if (kind.entry == Entry::File) {
                    EXPECT_EQ(readFile(target), "theirs");
                }
                EXPECT_EQ(readFile(victim), "secret");
                ASSERT_EQ(::stat((base + "/f").c_str(), &after), 0);
                EXPECT_EQ(after.st_mode & 07777, folder.mode);
                EXPECT_EQ(after.st_uid, kFolderOwner);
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
    // Tries during at most 10 s: the length of the race, not a wait (any count of tries shows it).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < until; ++i) {
        try {
            RestoreTarget t = openRestoreTarget(path("sticky/rest/x"), O_WRONLY, 0600);
            struct stat st {};
            EXPECT_EQ(::fstat(t.fd, &st), 0);
            EXPECT_FALSE(st.st_dev == victim.st_dev && st.st_ino == victim.st_ino);
            ::close(t.release());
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
    // Tries during at most 10 s: the length of the race, not a wait (any count of tries shows it).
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

// The run's claims over their whole domain, in one process and shared by two processes' objects
// through one ledger: a file new to the run, the same target again (a retry), another target of
// the same file, and a file forgotten after the run removed it.
TEST(RunTargetsRule, TheFirstTargetOfAFileKeepsItForTheRun) {
    using V = RunTargets::Verdict;
    const RunTargets::Identity x{1, 10, 100}, y{1, 11, 100}, xReborn{1, 10, 200};
    struct Step {
        RunTargets::Identity file;
        const char* who;
        bool made;
        V verdict;
        bool madeByRun;
        bool forgetAfter;
    };
    const Step steps[] = {
        {x, "a", true, V::First, true, false},         // the run makes a
        {x, "a", false, V::Again, true, false},        // a retry finds it standing: still made by the run
        {x, "b", false, V::OtherTarget, true, false},  // another name of it
        {y, "b", false, V::First, false, false},       // b's own file, emptied but not made
        {y, "b", false, V::Again, false, false},      {y, "a", false, V::OtherTarget, false, false},
        {xReborn, "c", true, V::First, true, false},  // the same inode born again is another file
        {x, "a", false, V::Again, true, true},        // removed by the run ...
        {x, "b", false, V::First, false, false},      // ... its inode free for another target
    };
    TempDir dir;
    const std::string ledger = dir.file("ledger");
    RunTargets memory;
    RunTargets one(ledger), two(ledger);
    for (int shared = 0; shared < 2; ++shared) {
        for (size_t i = 0; i < std::size(steps); ++i) {
            const Step& st = steps[i];
            SCOPED_TRACE(::testing::Message() << (shared ? "ledger" : "memory") << " step " << i);
            RunTargets& run = shared ? (i % 2 ? two : one) : memory;
            const RunTargets::Claim c = run.claim(st.file, st.who, st.made);
            EXPECT_EQ(c.verdict, st.verdict);
            EXPECT_EQ(c.madeByRun, st.madeByRun);
            if (st.forgetAfter) run.forget(st.file);
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// openRestoreTargetForRun refuses a second target of one file (a hard link) with EEXIST, its
// descriptor closed, nothing of the file changed.
TEST(RunTargetsRule, ASecondNameOfAClaimedFileIsRefused) {
    TempDir dir;
    writeFile(dir.file("a"), "bytes");
    ASSERT_EQ(::link(dir.file("a").c_str(), dir.file("b").c_str()), 0);
    RunTargets run;
    RestoreTarget a = openRestoreTargetForRun(dir.file("a"), O_WRONLY, 0600, run, "a");
    try {
        const RestoreTarget b = openRestoreTargetForRun(dir.file("b"), O_WRONLY, 0600, run, "b");
        ADD_FAILURE() << "no refusal";
    } catch (const TargetRefused& e) {
        EXPECT_EQ(e.code(), EEXIST);
        EXPECT_NE(std::string(e.what()).find("the same file as an earlier target of this run"),
                  std::string::npos);
    }
    a = RestoreTarget();
    EXPECT_EQ(readFile(dir.file("a")), "bytes");
}

// A ledger that cannot be written (a full disk) fails the claim as the ledger's failure, naming
// it, and the target opened for the claim is closed again with nothing at its name.
TEST(RunTargetsRule, ALedgerThatCannotBeWrittenFailsTheClaimNamingIt) {
    TempDir dir;
    RunTargets run("/dev/full");
    try {
        RestoreTarget t = openRestoreTargetForRun(dir.file("t"), O_WRONLY, 0600, run, "t");
        ADD_FAILURE() << "no failure";
    } catch (const LedgerError& e) {
        EXPECT_EQ(e.code(), ENOSPC);
        EXPECT_NE(std::string(e.what()).find("cannot write the restore ledger /dev/full"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("t")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A staged target over its whole domain, new and existing file alike: the name changes only when
// the whole data is published; an abort leaves it as it was; a name another restore took meanwhile,
// or a file another holds under its lock, is refused with EBUSY and left as it is.
TEST(StagedTarget, TheNameChangesOnlyWhenTheWholeDataIsPublished) {
    enum class End { Abort, Publish, NameTaken, Locked };
    struct Case {
        const char* what;
        bool existing;
        End end;
        const char* after;  // the bytes at the name at the end, null: nothing there
    };
    const Case cases[] = {
        {"new, aborted", false, End::Abort, nullptr},
        {"new, published", false, End::Publish, "data"},
        {"new, the name taken meanwhile", false, End::NameTaken, "theirs"},
        {"existing, aborted", true, End::Abort, "old bytes"},
        {"existing, published", true, End::Publish, "data"},
        {"existing, locked by another", true, End::Locked, "old bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string name = dir.file("t");
        if (c.existing) {
            writeFile(name, "old bytes");
            ASSERT_EQ(::link(name.c_str(), dir.file("hard").c_str()), 0);
        }
        struct stat before {};
        if (c.existing) {
            ASSERT_EQ(::stat(name.c_str(), &before), 0);
        }
        {
            RunTargets run;
            RestoreTarget t = openRestoreTargetForRun(name, O_WRONLY, 0600, run, "t");
            EXPECT_TRUE(t.staged());
            EXPECT_EQ(t.created, !c.existing);
            ASSERT_EQ(::pwrite(t.fd, "data", 4, 0), 4);
            ASSERT_EQ(::fchmod(t.fd, 0640), 0);
            EXPECT_EQ(std::filesystem::exists(name), c.existing);
            if (c.existing) {
                EXPECT_EQ(readFile(name), "old bytes");
            }
            if (c.end == End::NameTaken) writeFile(name, "theirs");
            const int other = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
            if (c.end == End::Locked) {
                struct flock lock {};
                lock.l_type = F_WRLCK;
                lock.l_whence = SEEK_SET;
                ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &lock), 0);
            }
            if (c.end != End::Abort) {
                try {
                    publishRestoreTarget(t, t.fd);
                    EXPECT_EQ(c.end, End::Publish);
                } catch (const TargetRefused& e) {
                    EXPECT_NE(c.end, End::Publish) << e.what();
                    EXPECT_EQ(e.code(), EBUSY);
                    EXPECT_NE(std::string(e.what()).find(kInUseReason), std::string::npos);
                }
            }
            if (other >= 0) ::close(other);
        }
        if (c.after == nullptr) {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(name)));
        } else {
            EXPECT_EQ(readFile(name), c.after);
        }
        if (c.existing) {
            struct stat now {};
            ASSERT_EQ(::stat(name.c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, before.st_ino);
            EXPECT_EQ(now.st_nlink, 2u);
            EXPECT_EQ(readFile(dir.file("hard")), c.after);
        }
        if (c.end == End::Publish) {
            // A new file has the mode given to its data; an existing one keeps its own.
            struct stat now {};
            ASSERT_EQ(::stat(name.c_str(), &now), 0);
            EXPECT_EQ(now.st_mode & 07777, c.existing ? before.st_mode & 07777 : 0640u);
        }
        // Nothing else is left in the folder.
        size_t entries = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            (void)e;
            ++entries;
        }
        EXPECT_EQ(entries, (c.after ? 1u : 0u) + (c.existing ? 1u : 0u));
    }
}

// A target that makes its file and another that reaches the same name through a link, opened at
// once: the link never gets the file the other target made (it finds nothing, or the claim).
TEST(RunTargetsRule, AFileIsClaimedByTheTargetThatMadeItBeforeAnyOtherReachesIt) {
    TempDir dir;
    ASSERT_EQ(::symlink("made", dir.file("link").c_str()), 0);
    for (int round = 0; round < 200; ++round) {
        RunTargets run;
        std::atomic<bool> madeRefused{false}, linkOpened{false};
        std::thread maker([&] {
            try {
                RestoreTarget t = openRestoreTargetForRun(dir.file("made"), O_WRONLY, 0600, run, "made");
                publishRestoreTarget(t, t.fd);
            } catch (const TargetRefused&) {
                madeRefused = true;
            }
        });
        std::thread follower([&] {
            try {
                ::close(openRestoreTargetForRun(dir.file("link"), O_WRONLY, 0600, run, "link").release());
                linkOpened = true;
            } catch (const TargetRefused&) {
            }
        });
        maker.join();
        follower.join();
        ASSERT_FALSE(madeRefused.load()) << "round " << round;
        ASSERT_FALSE(linkOpened.load()) << "round " << round;
        ASSERT_EQ(::unlink(dir.file("made").c_str()), 0);
    }
}

}  // namespace
}  // namespace kvz::os
