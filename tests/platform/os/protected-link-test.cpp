// Links at the last name of a restore target: the rule on its own, and the in-place open on real
// links of other users in folders of each kind (root only: links and folders change owners).
#include "platform/os/protected-link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/os/os-error.h"
#include "platform/os/sequential-file.h"
#include "tests/support/temp-dir.h"

namespace kvz::os {
namespace {

using kvztest::readFile;
using kvztest::TempDir;
using kvztest::writeFile;

// The owners used in both the rule table and the real files. The opening process is root, so it
// counts as user 0; the other two numbers only have to differ from it and from each other.
constexpr uid_t kSelf = 0;
constexpr uid_t kFolderOwner = 4321;
constexpr uid_t kOther = 1234;

struct Folder {
    mode_t mode;
    bool othersWrite;  // a group or other users can write it
};
// The sticky bit appears with and without write access for others: 01755 is as harmless as 0755,
// while 01777 counts like 0777. 0775 and 0757 open the folder through the group or the other bits
// alone.
constexpr Folder kFolders[] = {{0755, false}, {01755, false}, {0775, true},
                               {0757, true},  {0777, true},   {01777, true}};
constexpr uid_t kLinkOwners[] = {kSelf, kFolderOwner, kOther};

// Only another user's link in a folder that others can write stays unfollowed.
bool expectedFollow(uid_t linkOwner, const Folder& folder) {
    // For example, a link of 1234 is refused in a 0775 folder but followed in a 01755 one, and a
    // link of the folder's owner 4321 is followed even in 01777.
    return linkOwner != kOther || !folder.othersWrite;
}

TEST(ProtectedLink, FollowedUnlessAnotherUsersLinkInAFolderOthersCanWrite) {
    for (const Folder& folder : kFolders) {
        for (const uid_t owner : kLinkOwners) {
            SCOPED_TRACE(::testing::Message() << std::oct << folder.mode << std::dec << " link of " << owner);
            // The rule works on plain numbers, so this part needs neither root nor files: link
            // owner, follower, folder owner, then the folder's mode with its type bits.
            EXPECT_EQ(mayFollowLink(owner, kSelf, kFolderOwner, S_IFDIR | folder.mode),
                      expectedFollow(owner, folder));
        }
    }
    // The follower is whoever writes, root or not.
    EXPECT_TRUE(mayFollowLink(kOther, kOther, kFolderOwner, S_IFDIR | 01777));
    // The same link and folder as above, but the follower 500 is neither the link's owner nor is
    // that owner the folder's, so it is refused.
    EXPECT_FALSE(mayFollowLink(kOther, 500, kFolderOwner, S_IFDIR | 01777));
}

// Gives each test a fresh folder owned by kFolderOwner and, outside it, a victim file holding
// "secret". Links planted in the folder lead to the victim, so its content tells whether a link
// was followed.
class ProtectedLinkOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: links and folders are given to other users";
        folder_ = dir_.file("folder");
        ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder_.c_str(), kFolderOwner, kFolderOwner), 0);
        victim_ = dir_.file("victim");
        writeFile(victim_, "secret");
        ASSERT_EQ(::chmod(victim_.c_str(), 0600), 0);
    }
    // A link in the folder to ../<to>, owned by owner.
    std::string plant(const std::string& name, const std::string& to, uid_t owner) {
        const std::string link = folder_ + "/" + name;
        EXPECT_EQ(::symlink(("../" + to).c_str(), link.c_str()), 0);
        // lchown changes the link itself; chown would follow it and give the victim away, or fail
        // on a dangling link.
        EXPECT_EQ(::lchown(link.c_str(), owner, owner), 0);
        return link;
    }

    TempDir dir_;
    std::string folder_;
    std::string victim_;
};

TEST_F(ProtectedLinkOpen, ALinkIsFollowedByTheRuleAndNothingIsMadeThroughADanglingOne) {
    int n = 0;
    for (const Folder& folder : kFolders) {
        ASSERT_EQ(::chmod(folder_.c_str(), folder.mode), 0);
        for (const uid_t owner : kLinkOwners) {
            for (const bool dangling : {false, true}) {
                SCOPED_TRACE(::testing::Message() << std::oct << folder.mode << std::dec << " link of "
                                                  << owner << (dangling ? " dangling" : ""));
                // Links from earlier rounds stay in the folder, and symlink fails on a name that
                // exists, so each of the 36 rounds takes a new one.
                const std::string name = "x" + std::to_string(n++);
                const std::string link = plant(name, dangling ? "planted" : "victim", owner);
                const bool follow = expectedFollow(owner, folder);
                int code = 0;
                try {
                    SequentialFile f = SequentialFile::openInPlace(link);
                    // "new" is shorter than "secret": without emptying the file first, the victim
                    // would end up as "newret".
                    f.empty();
                    f.writeAt("new", 3, 0);
                } catch (const OsError& e) {
                    code = e.code();
                }
                // Refusal comes before the look at the target: a dangling link that may not be
                // followed gives EACCES, and only a permitted one gets as far as ENOENT.
                EXPECT_EQ(code, !follow ? EACCES : dangling ? ENOENT : 0);
                EXPECT_EQ(readFile(victim_), follow && !dangling ? "new" : "secret");
                // An open that could create files would make "planted" through the dangling link,
                // with the opener's rights.
                EXPECT_FALSE(std::filesystem::exists(dir_.file("planted")));
                struct stat st {};
                ASSERT_EQ(::lstat(link.c_str(), &st), 0);
                // The name must still be the link, not a regular file put in its place.
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                // Every round expects to start from "secret", and a followed link has just changed
                // it.
                writeFile(victim_, "secret");
            }
        }
    }
}

// Races openInPlace against a thread that keeps replacing the name. Checking the name first and
// opening it afterwards would leave a gap in which the planted link slips in; the test looks at
// the file actually opened.
TEST_F(ProtectedLinkOpen, ANameSwappedForAnotherUsersLinkDuringTheOpenIsNeverFollowed) {
    ASSERT_EQ(::chmod(folder_.c_str(), 01777), 0);
    const std::string name = folder_ + "/x";
    const std::string plain = folder_ + "/plain";
    const std::string planted = plant("planted", "victim", kOther);
    struct stat victim {};
    // Device and inode together identify the victim whatever name leads to it, for comparison with
    // the opened descriptor.
    ASSERT_EQ(::stat(victim_.c_str(), &victim), 0);
    std::atomic<bool> stop{false};
    // The name flips between a file of its own and the planted link, each put in place at once.
    std::thread swapper([&] {
        // rename replaces the name in one step, so once the first round is done the name is there
        // at every moment, either as an empty file or as the link.
        for (int i = 0; !stop.load(); ++i) {
            ::unlink(plain.c_str());
            if (i % 2 == 0) {
                writeFile(plain, "");
                ::rename(plain.c_str(), name.c_str());
            } else {
                ::link(planted.c_str(), plain.c_str());  // a second name of the link itself
                ::rename(plain.c_str(), name.c_str());
            }
        }
    });
    int opened = 0;
    int refused = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Two limits: 3000 tries for a fast machine, ten seconds for a slow one.
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < until; ++i) {
        try {
            SequentialFile f = SequentialFile::openInPlace(name);
            struct stat st {};
            ASSERT_EQ(::fstat(f.fd(), &st), 0);
            EXPECT_FALSE(st.st_dev == victim.st_dev && st.st_ino == victim.st_ino);
            ++opened;
        } catch (const OsError& e) {
            // Losing the race is allowed as long as it ends in one of these errors; ENOENT can
            // come up before the swapper's first rename.
            EXPECT_TRUE(e.code() == EACCES || e.code() == EAGAIN || e.code() == ENOENT) << e.what();
            ++refused;
        }
    }
    stop.store(true);
    // The swapper uses the folder and locals of this test, so it has to end before the victim is
    // read and they go away.
    swapper.join();
    EXPECT_EQ(readFile(victim_), "secret");
    EXPECT_GT(opened + refused, 0);
}

}  // namespace
}  // namespace kvz::os
