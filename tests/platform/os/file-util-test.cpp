#include "platform/os/file-util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>

#include "platform/os/os-error.h"
#include "platform/os/system-info.h"
#include "platform/os/temp-files.h"
#include "platform/os/unbuffered-file.h"
#include "tests/support/temp-dir.h"

namespace kvz::os {
namespace {

using kvztest::readFile;
using kvztest::TempDir;
using kvztest::writeFile;

TEST(FileUtil, ReplaceFileKeepsTheModeAndReplacesALink) {
    TempDir dir;
    std::string path = dir.file("config");
    replaceFile(path, "first", 0600);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::chmod(path.c_str(), 0640);
    replaceFile(path, "second", 0600);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readWholeFile(path), "second");
    EXPECT_FALSE(readWholeFile(dir.file("missing")));

    std::string target = dir.file("target");
    writeFile(target, "untouched");
    std::filesystem::create_symlink(target, dir.file("link"));
    replaceFile(dir.file("link"), "new", 0644);
    EXPECT_EQ(readFile(target), "untouched");
    EXPECT_EQ(readFile(dir.file("link")), "new");

    EXPECT_THROW(replaceFile(dir.file("no/dir/file"), "x", 0644), OsError);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3)
        << "no temporary file left";
}

TEST(FileUtil, RenameNoReplace) {
    TempDir dir;
    writeFile(dir.file("a"), "A");
    writeFile(dir.file("b"), "B");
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
    EXPECT_EQ(st.st_mode & 0777, 0464u) << "only the owner's write bit changes";
    setReadOnly(path, false);
    EXPECT_FALSE(isReadOnly(path));
    EXPECT_THROW(isReadOnly(dir.file("missing")), OsError);
}

TEST(FileUtil, StripLineEnd) {
    struct Case {
        std::string in, out;
    } cases[] = {{"a\r\n", "a"},     {"a\n", "a"}, {"a\r", "a"}, {"a", "a"},
                 {"a\r\r\n", "a\r"}, {"", ""},     {"\n", ""}};
    for (auto c : cases) {
        stripLineEnd(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(TempFiles, DirectoryFromTheEnvironment) {
    struct FakeEnv : EnvWrapper {
        std::map<std::string, std::string> values;
        FakeEnv() : EnvWrapper(Env::standard()) {}
        std::optional<std::string> environmentValue(const std::string& name) override {
            auto it = values.find(name);
            if (it == values.end()) return std::nullopt;
            return it->second;
        }
    };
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
    EXPECT_EQ(a.rfind(dir.file("kvzor"), 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    std::string d = createPrivateDirectory(dir.path(), "run");
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_THROW(createTemporaryFile(dir.file("missing"), "x"), OsError);
}

TEST(UnbufferedFile, WholeBlocksDirectAndTheShortLastBlockBuffered) {
    TempDir dir;
    std::string path = dir.file("data");
    AlignedBuffer block(3 * kAlignment);
    for (size_t i = 0; i < block.size(); ++i) block.data()[i] = static_cast<char>('a' + i % 26);
    const char* tail = block.data() + 2 * kAlignment;
    std::string expected(block.data(), 2 * kAlignment + 100);

    // The short last block: where the file system refuses it unbuffered, it goes after a reopen.
    {
        UnbufferedFile file = UnbufferedFile::open(path, UnbufferedFile::Mode::Create);
        file.write(block.data(), 2 * kAlignment);
        try {
            file.write(tail, 100);
        } catch (const OsError& e) {
            EXPECT_TRUE(file.direct());
            EXPECT_EQ(e.code(), EINVAL);
            file.reopenBuffered();
            file.write(tail, 100);
        }
        file.close();
    }
    EXPECT_TRUE(readFile(path) == expected);

    // A reopen keeps the position and does not empty the file.
    {
        UnbufferedFile file = UnbufferedFile::open(path, UnbufferedFile::Mode::Create);
        file.write(block.data(), 2 * kAlignment);
        file.reopenBuffered();
        EXPECT_FALSE(file.direct());
        file.write(tail, 100);
    }
    EXPECT_TRUE(readFile(path) == expected);

    UnbufferedFile in = UnbufferedFile::open(path, UnbufferedFile::Mode::Read);
    AlignedBuffer back(4 * kAlignment);
    size_t total = 0;
    for (size_t n; (n = in.read(back.data() + total, kAlignment)) > 0;) total += n;
    EXPECT_EQ(total, expected.size());
    EXPECT_TRUE(std::string(back.data(), total) == expected);
    EXPECT_THROW(UnbufferedFile::open(dir.file("missing"), UnbufferedFile::Mode::Read), OsError);
}

TEST(UnbufferedFile, ANewFileBesideItsTargetTakesPositionedWritesAndGoesOnBuffered) {
    TempDir dir;
    const std::string target = dir.file("target");
    writeFile(target, "old");
    UnbufferedFile a = UnbufferedFile::createBeside(target);
    UnbufferedFile b = UnbufferedFile::createBeside(target);
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().rfind(dir.file(".target.kvz-"), 0), 0u) << a.path();
    struct stat st {};
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    AlignedBuffer block(2 * kAlignment);
    std::memset(block.data(), 'a', block.size());
    a.writeAt(block.data(), kAlignment, kAlignment);  // leaves a hole before it
    a.writeAt(block.data(), 0, 5 * kAlignment);       // nothing
    try {
        a.writeAt("tail", 4, 2 * kAlignment);
    } catch (const OsError& e) {
        EXPECT_TRUE(a.direct());
        EXPECT_EQ(e.code(), EINVAL);
        a.dropDirect();
        EXPECT_FALSE(a.direct());
        a.writeAt("tail", 4, 2 * kAlignment);
    }
    a.syncData();
    a.close();
    EXPECT_TRUE(readFile(a.path()) == std::string(kAlignment, '\0') + std::string(kAlignment, 'a') + "tail");
    EXPECT_EQ(readFile(target), "old");

    // A name at the limit is cut so that the new file's name still fits.
    const std::string longTarget = dir.file(std::string(NAME_MAX, 'n'));
    UnbufferedFile c = UnbufferedFile::createBeside(longTarget);
    EXPECT_EQ(c.path().size() - dir.path().size() - 1, static_cast<size_t>(NAME_MAX));
    EXPECT_THROW(UnbufferedFile::createBeside(dir.file("missing/target")), OsError);
    EXPECT_THROW(UnbufferedFile::createBeside(dir.path() + "/"), OsError);

    // Sequential reads go through the page cache, so any buffer will do.
    UnbufferedFile in = UnbufferedFile::open(target, UnbufferedFile::Mode::ReadSequential);
    EXPECT_FALSE(in.direct());
    char buf[8] = {};
    EXPECT_EQ(in.read(buf + 1, 7), 3u);
}

TEST(UnbufferedFile, InPlaceTheNamedFileIsEmptiedAndNoFileIsNoDevice) {
    TempDir dir;
    const std::string target = dir.file("target");
    writeFile(target, "old contents");
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct);
        UnbufferedFile f = UnbufferedFile::openInPlace(link, direct);
        EXPECT_FALSE(f.device());
        AlignedBuffer block(kAlignment);
        std::memset(block.data(), direct ? 'd' : 'b', block.size());
        f.writeAt(block.data(), kAlignment, 0);
        f.syncData();
        f.close();
        EXPECT_EQ(readFile(target), std::string(kAlignment, direct ? 'd' : 'b'));
    }
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    try {
        blockDeviceSize(target);
        ADD_FAILURE() << "a regular file told a device size";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ENOTTY);
    }
    EXPECT_THROW(blockDeviceSize(dir.file("missing")), OsError);
}

TEST(SystemInfo, NamesThisMachine) {
    SystemVersion version = systemVersion();
    EXPECT_EQ(version.name, "Linux");
    EXPECT_GE(version.major, 2);
    EXPECT_EQ(version.release.rfind(std::to_string(version.major) + "." + std::to_string(version.minor), 0),
              0u);
    EXPECT_FALSE(hostName().empty());
    if (::geteuid() == 0) {
        EXPECT_EQ(currentAccount(), "root");
    }
    EXPECT_FALSE(currentAccount().empty());
}

}  // namespace
}  // namespace kvz::os
