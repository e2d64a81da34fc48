/*
 * Exercises the file helpers, the temporary file functions and the system information calls
 * against the real file system and the running machine. Cases that touch files work in a TempDir
 * of their own and check the outcome with stat or by reading the file back, since modes, links and
 * leftovers matter here as much as contents. Where the environment decides the result, a wrapper
 * with fixed values takes its place, so the variables of the test run have no influence.
 */
#include "platform/os/file-util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/os/os-error.h"
#include "platform/os/system-info.h"
#include "platform/os/temp-files.h"
#include "tests/support/temp-dir.h"

namespace kvz::os {
namespace {

using kvztest::readFile;
using kvztest::TempDir;
using kvztest::writeFile;

TEST(FileUtil, ReplaceFileKeepsTheModeAndReplacesALink) {
    TempDir dir;
    std::string path = dir.file("config");
    // The path does not exist yet, so the mode passed in is the one the file gets.
    replaceFile(path, "first", 0600);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::chmod(path.c_str(), 0640);
    // Now the file exists with 0640, and the 0600 passed here must not win: an existing file's
    // mode outlives its replacement.
    replaceFile(path, "second", 0600);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readWholeFile(path), "second");
    EXPECT_FALSE(readWholeFile(dir.file("missing")));

    std::string target = dir.file("target");
    writeFile(target, "untouched");
    std::filesystem::create_symlink(target, dir.file("link"));
    // The link itself is replaced by a regular file; writing through it would have changed the
    // target.
    replaceFile(dir.file("link"), "new", 0644);
    EXPECT_EQ(readFile(target), "untouched");
    EXPECT_EQ(readFile(dir.file("link")), "new");

    EXPECT_THROW(replaceFile(dir.file("no/dir/file"), "x", 0644), OsError);
    // The three entries are config, target and link, so neither the successful calls nor the
    // failed one left anything behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3)
        << "no temporary file left";
}

TEST(FileUtil, RenameNoReplace) {
    TempDir dir;
    writeFile(dir.file("a"), "A");
    writeFile(dir.file("b"), "B");
    // When the new name is taken the call must fail with EEXIST and leave both files as they were,
    // which the reads below confirm.
    try {
        renameNoReplace(dir.file("a"), dir.file("b"));
        ADD_FAILURE();
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(readFile(dir.file("a")), "A");
    EXPECT_EQ(readFile(dir.file("b")), "B");
    renameNoReplace(dir.file("a"), dir.file("c"));
    EXPECT_EQ(readFile(dir.file("c")), "A");
    EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
    // The name a went away with the rename above, so now the source is missing.
    EXPECT_THROW(renameNoReplace(dir.file("a"), dir.file("d")), OsError);
}

TEST(FileUtil, ReadOnlyIsTheOwnersWriteBit) {
    TempDir dir;
    std::string path = dir.file("f");
    writeFile(path, "x");
    ::chmod(path.c_str(), 0664);
    EXPECT_FALSE(isReadOnly(path));
    setReadOnly(path, true);
    EXPECT_TRUE(isReadOnly(path));
    struct stat st {};
    ::stat(path.c_str(), &st);
    // From 0664 the owner's 6 drops to 4, while the group keeps its write bit; the file still
    // counts as read-only.
    EXPECT_EQ(st.st_mode & 0777, 0464u) << "only the owner's write bit changes";
    setReadOnly(path, false);
    EXPECT_FALSE(isReadOnly(path));
    EXPECT_THROW(isReadOnly(dir.file("missing")), OsError);
}

TEST(FileUtil, StripLineEnd) {
    // At most one line end goes: one newline, then one carriage return before it. So "a\r\r\n"
    // keeps its first carriage return.
    struct Case {
        std::string in, out;
    } cases[] = {{"a\r\n", "a"},     {"a\n", "a"}, {"a\r", "a"}, {"a", "a"},
                 {"a\r\r\n", "a\r"}, {"", ""},     {"\n", ""}};
    // Each case is copied because stripLineEnd changes the string in place.
    for (auto c : cases) {
        stripLineEnd(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(TempFiles, DirectoryFromTheEnvironment) {
    struct FakeEnv : EnvWrapper {
        std::map<std::string, std::string> values;
        FakeEnv() : EnvWrapper(Env::standard()) {}
        // Only the values given by the case are seen; a name not among them is unset, even if the
        // real environment has it.
        std::optional<std::string> environmentValue(const std::string& name) override {
            auto it = values.find(name);
            if (it == values.end()) return std::nullopt;
            return it->second;
        }
    };
    // TMP goes before TMPDIR, an empty value counts as unset, and /tmp is the last resort. A
    // trailing slash is dropped, except where it is the whole path.
    struct Case {
        std::map<std::string, std::string> values;
        std::string expected;
    } cases[] = {
        {{}, "/tmp"},
        {{{"TMPDIR", "/var/tmp/"}}, "/var/tmp"},
        {{{"TMP", "/data/tmp"}, {"TMPDIR", "/var/tmp"}}, "/data/tmp"},
        {{{"TMP", ""}, {"TMPDIR", "/var/tmp"}}, "/var/tmp"},
        {{{"TMP", "/"}}, "/"},
    };
    for (const auto& c : cases) {
        FakeEnv env;
        env.values = c.values;
        EXPECT_EQ(temporaryDirectory(env), c.expected);
    }
}

TEST(TempFiles, CreatesUniquePrivateNames) {
    TempDir dir;
    std::string a = createTemporaryFile(dir.path(), "kvzor");
    std::string b = createTemporaryFile(dir.path(), "kvzor");
    EXPECT_NE(a, b);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // path begins with the folder and the prefix.
    EXPECT_EQ(a.rfind(dir.file("kvzor"), 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    // The file already exists, empty and for its owner alone, when the name is returned.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    std::string d = createPrivateDirectory(dir.path(), "run");
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_THROW(createTemporaryFile(dir.file("missing"), "x"), OsError);
}

TEST(SystemInfo, NamesThisMachine) {
    SystemVersion version = systemVersion();
    EXPECT_EQ(version.name, "Linux");
    EXPECT_GE(version.major, 2);
    // The release must start with both numbers, as "6.1" starts "6.1.0-13".
    EXPECT_EQ(version.release.rfind(std::to_string(version.major) + "." + std::to_string(version.minor), 0),
              0u);
    EXPECT_FALSE(hostName().empty());
    // The account name is known in advance only for root; other users just need a name that is not
    // empty.
    if (::geteuid() == 0) {
        EXPECT_EQ(currentAccount(), "root");
    }
    EXPECT_FALSE(currentAccount().empty());
}

}  // namespace
}  // namespace kvz::os
