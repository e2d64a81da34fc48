// Sequential files on real files: reads past the page cache and through it, and the in-place
// writer that keeps the file it is given.
#include "platform/os/sequential-file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/os-error.h"
#include "tests/support/temp-dir.h"

namespace kvz::os {
namespace {

using kvztest::readFile;
using kvztest::TempDir;
using kvztest::writeFile;

// Byte i is the letter at i % 26, so byte 27 is 'b'. Blocks whose size is no multiple of 26 start
// on different letters, which shows a block that was read twice or put in the wrong place.
std::string letters(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

TEST(SequentialFile, ReadsGiveTheWholeFileInEitherMode) {
    TempDir dir;
    const std::string path = dir.file("data");
    // Two whole blocks and a rest of 100 bytes: the loop below should see kAlignment, kAlignment,
    // 100 and then 0, which ends it.
    const std::string expected = letters(2 * kAlignment + 100);
    writeFile(path, expected);
    for (const SequentialFile::Mode mode :
         {SequentialFile::Mode::Read, SequentialFile::Mode::ReadSequential}) {
        SCOPED_TRACE(static_cast<int>(mode));
        SequentialFile in = SequentialFile::open(path, mode);
        // Direct access is not asserted for Read, because it depends on the file system under the
        // temporary directory.
        if (mode == SequentialFile::Mode::ReadSequential) {
            EXPECT_FALSE(in.direct());
        }
        // Aligned memory and whole pages, as a direct read needs; the last read is short.
        AlignedBuffer back(4 * kAlignment);
        size_t total = 0;
        // After the short read the target address is no longer aligned, yet that last call still
        // has to report the end with 0. The four blocks of memory leave room for it to ask for a
        // full block.
        for (size_t n; (n = in.read(back.data() + total, kAlignment)) > 0;) total += n;
        EXPECT_EQ(total, expected.size());
        EXPECT_TRUE(std::string(back.data(), total) == expected);
    }
    // Through the page cache any buffer will do.
    SequentialFile in = SequentialFile::open(path, SequentialFile::Mode::ReadSequential);
    char buf[8] = {};
    EXPECT_EQ(in.read(buf + 1, 7), 7u);
    EXPECT_EQ(std::string(buf + 1, 7), expected.substr(0, 7));

    // A blocking open of a fifo for reading waits for a writer, so a wrong open would hang here
    // instead of failing.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const auto& [name, code] : {std::pair<const char*, int>{"missing", ENOENT}, {"fifo", EINVAL}}) {
        SCOPED_TRACE(name);
        try {
            SequentialFile::open(dir.file(name), SequentialFile::Mode::Read);
            ADD_FAILURE() << "no exception";
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), code);
        }
    }
}

TEST(SequentialFile, InPlaceTheNamedFileIsEmptiedAndWrittenAtEachOffset) {
    TempDir dir;
    const std::string target = dir.file("target");
    writeFile(target, letters(3 * kAlignment));
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The second name shows whether the file itself was rewritten: a new file renamed over the
    // target would leave the old content under this name.
    ASSERT_EQ(::link(target.c_str(), dir.file("hard").c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    {
        SequentialFile f = SequentialFile::openInPlace(link);
        EXPECT_FALSE(f.created());
        EXPECT_FALSE(f.device());
        EXPECT_FALSE(f.direct());
        EXPECT_EQ(readFile(target).size(), 3 * kAlignment);  // kept until emptied
        f.empty();
        EXPECT_EQ(readFile(target), "");
        f.writeAt("tail", 4, kAlignment);  // leaves a hole before it
        f.writeAt("head", 4, 0);
        // A write of no bytes past the end must not lengthen the file, which stays at kAlignment +
        // 4 bytes.
        f.writeAt("none", 0, 5 * kAlignment);  // nothing
        f.startWriteBack(0, kAlignment + 4);
        f.syncData();
        f.close();
        f.close();  // once only
    }
    // The hole reads back as zeros: 4 bytes of head, kAlignment - 4 zeros, then the tail at offset
    // kAlignment.
    const std::string expected = "head" + std::string(kAlignment - 4, '\0') + "tail";
    EXPECT_TRUE(readFile(target) == expected);
    EXPECT_TRUE(readFile(dir.file("hard")) == expected);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    // lstat looks at the link itself, so this fails if the symlink was replaced by a regular file.
    ASSERT_EQ(::lstat(link.c_str(), &after), 0);
    EXPECT_TRUE(S_ISLNK(after.st_mode));

    // Where nothing is, a private file is made; never through a dangling link.
    {
        SequentialFile f = SequentialFile::openInPlace(dir.file("new"));
        EXPECT_TRUE(f.created());
        // There is no close() here: the content checked below has to be there once the destructor
        // has run.
        f.writeAt("abc", 3, 0);
    }
    ASSERT_EQ(::stat(dir.file("new").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(dir.file("new")), "abc");
    ASSERT_EQ(::symlink(dir.file("made").c_str(), dir.file("dangling").c_str()), 0);

    // Nothing that is no file or device is written, and nothing is waited for.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // ENXIO is what a non-blocking open for writing gives on a fifo without a reader; a blocking
    // one would wait.
    for (const auto& [name, code] : {std::pair<const char*, int>{"missing/new", ENOENT},
                                     {"fifo", ENXIO},
                                     {".", EISDIR},
                                     {"dangling", ENOENT}}) {
        SCOPED_TRACE(name);
        try {
            SequentialFile::openInPlace(dir.file(name));
            ADD_FAILURE() << "no exception";
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), code);
        }
    }
    try {
        blockDeviceSize(target);
        ADD_FAILURE() << "a regular file told a device size";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ENOTTY);
    }
    EXPECT_THROW(blockDeviceSize(dir.file("missing")), OsError);
    // This is what the dangling link points to; had the open created a file through the link, it
    // would be here.
    EXPECT_FALSE(std::filesystem::exists(dir.file("made")));
}

}  // namespace
}  // namespace kvz::os
