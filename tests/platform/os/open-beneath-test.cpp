// Opening below a folder descriptor: plain paths open, a link anywhere on the way or ".." fails,
// with openat2 and with the walk used without it.
#include "platform/os/open-beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp-dir.h"

namespace kvz::os {
namespace {

TEST(OpenBeneath, FollowsNoLinkAndStaysBelowTheFolder) {
    kvztest::TempDir dir;
    kvztest::writeFile(dir.file("top/sub/file"), "inside");
    kvztest::writeFile(dir.file("outside/file"), "outside");
    std::filesystem::create_directory_symlink(dir.file("outside"), dir.file("top/away"));
    std::filesystem::create_directory_symlink("sub", dir.file("top/near"));
    std::filesystem::create_symlink("file", dir.file("top/sub/alias"));
    const int top = ::open(dir.file("top").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);

    struct Case {
        std::string path;
        int flags;
        bool opens;
        mode_t kind;  // of what opened
    };
    const std::vector<Case> cases = {
        {"sub/file", O_RDONLY, true, S_IFREG},
        {"sub", O_RDONLY | O_DIRECTORY, true, S_IFDIR},
        {"", O_RDONLY | O_DIRECTORY, true, S_IFDIR},
        {"away/file", O_RDONLY, false, 0},  // a link to a folder outside
        {"near/file", O_RDONLY, false, 0},  // a link that stays below: still no link
        {"away", O_RDONLY | O_DIRECTORY, false, 0},
        {"sub/alias", O_RDONLY, false, 0},
        {"sub/alias", O_PATH, true, S_IFLNK},  // the link itself, as lstat sees it
        {"../top/sub/file", O_RDONLY, false, 0},
        {"sub/../sub/file", O_RDONLY, false, 0},
        {"sub/missing", O_RDONLY, false, 0},
    };
    for (const auto open : {&openBeneath, &openBeneathByWalk}) {
        for (const Case& c : cases) {
            const int fd = open(top, c.path, c.flags, 0);
            EXPECT_EQ(fd >= 0, c.opens) << c.path << (open == &openBeneath ? "" : " (walk)");
            if (fd < 0) continue;
            struct stat st {};
            ASSERT_EQ(::fstat(fd, &st), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, c.kind) << c.path;
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.path;
            ::close(fd);
        }
        // A file made below the folder lands there.
        const int made = open(top, "sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(made, 0);
        ::close(made);
        EXPECT_TRUE(std::filesystem::exists(dir.file("top/sub/new")));
        std::filesystem::remove(dir.file("top/sub/new"));
        EXPECT_LT(open(top, "away/new", O_WRONLY | O_CREAT, 0600), 0);
        EXPECT_FALSE(std::filesystem::exists(dir.file("outside/new")));
    }
    ::close(top);
}

}  // namespace
}  // namespace kvz::os
