// The file class on real files: writes at the count into the file named, with one flush at the
// close; reads and the errors of both.
#include "pipeline/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "framework/log/log-message.h"
#include "platform/os/sequential-file.h"
#include "tests/pipeline/file-stage-fixture.h"

namespace {

using kvztest::exists;
using kvztest::readFile;

class Capture_Context : public OKR_Log_Context {
  public:
    Capture_Context() : OKR_Log_Context(70) {}
    void transport(std::unique_ptr<LOG_Message> message) override {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(kvz::toMultibyte(message->getText()));
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string s;
        for (const auto& t : texts) s += t + "\n";
        return s;
    }
    std::mutex mutex;
    std::vector<std::string> texts;
};

class FileTest : public ::testing::Test {
  protected:
    std::u16string wide(const std::string& name) const { return kvz::fromMultibyte(dir.path(name)); }
    kvztest::Scratch dir;
    Capture_Context log;
};

TEST_F(FileTest, WholeBlocksAndAShortLastOneGoAtTheCountIntoTheNamedFile) {
    const std::string target = dir.path("target");
    kvztest::writeFile(target, std::string(300000, 'o'));
    const std::string bytes = kvztest::pattern(3 * 65536 + 1000);
    kvz::os::AlignedBuffer buffer(bytes.size());
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    {
        File file(wide("target"), File::kCreateForWriting, &log, 7);
        EXPECT_EQ(file.path(), target);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(file.write(buffer.data() + i * 65536, 65536), 65536);
            EXPECT_EQ(file.bytesWritten(), (i + 1) * 65536u);
        }
        ASSERT_EQ(file.write(buffer.data() + 196608, 1000), 1000);
        EXPECT_EQ(file.bytesWritten(), 197608u);
        // A block from memory of any alignment, after a short one.
        ASSERT_EQ(file.write("xyz", 3), 3);
        ASSERT_EQ(file.close(), 0);
        EXPECT_EQ(file.handle(), -1);
        EXPECT_EQ(file.close(), 0);  // once only
        EXPECT_EQ(file.write("x", 1), -1);
        EXPECT_EQ(errno, EBADF);
    }
    EXPECT_TRUE(readFile(target) == bytes + "xyz");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"target"});
}

TEST_F(FileTest, AFileLargerThanTheWriteBackStepsComesOutWhole) {
    // Blocks of an uneven size, so that the steps of the write-back fall inside blocks.
    const std::string bytes = kvztest::pattern(20 * 1024 * 1024 + 123);
    const size_t block = 32788;
    kvztest::writeFile(dir.path("target"), "old contents that are longer than nothing");
    {
        File file(wide("target"), File::kCreateForWriting, &log);
        for (size_t at = 0; at < bytes.size(); at += block) {
            const uint32_t n = static_cast<uint32_t>(std::min(block, bytes.size() - at));
            ASSERT_EQ(file.write(bytes.data() + at, n), n);
        }
        ASSERT_EQ(file.close(), 0);
    }
    EXPECT_TRUE(readFile(dir.path("target")) == bytes);
}

TEST_F(FileTest, InPlaceWritesTheExistingFileThroughItsLinksKeepingInodeOwnerAndLinks) {
    std::filesystem::create_directory(dir.path("other"));
    const std::string real = dir.path("other/real");
    kvztest::writeFile(real, std::string(300000, 'o'));
    ASSERT_EQ(::link(real.c_str(), dir.path("hard").c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), dir.path("link").c_str()), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(real.c_str(), &before), 0);
    const std::string bytes = kvztest::pattern(2 * 65536 + 1000);
    kvz::os::AlignedBuffer buffer(bytes.size());
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    {
        File file(wide("link"), File::kCreateForWriting, &log);
        EXPECT_FALSE(file.device());
        ASSERT_EQ(file.write(buffer.data(), 65536), 65536);
        ASSERT_EQ(file.write(buffer.data() + 65536, 65536), 65536);
        ASSERT_EQ(file.write(buffer.data() + 131072, 1000), 1000);
        // Untouched until the whole data is there; then the old bytes do not linger past the new end.
        EXPECT_EQ(std::filesystem::file_size(real), 300000u);
        ASSERT_EQ(file.close(), 0);
    }
    struct stat after {};
    ASSERT_EQ(::stat(real.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (root) {
        EXPECT_EQ(after.st_uid, 65534u);
    }
    struct stat link {};
    ASSERT_EQ(::lstat(dir.path("link").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_TRUE(readFile(real) == bytes);
    EXPECT_TRUE(readFile(dir.path("hard")) == bytes);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"hard", "link", "other"}));
}

TEST_F(FileTest, InPlaceCreatesOnlyWhereNothingIsAndRefusesWhatIsNoFile) {
    std::filesystem::create_directory(dir.path("other"));
    ASSERT_EQ(::symlink(dir.path("other/made").c_str(), dir.path("dangling").c_str()), 0);
    {
        File file(wide("new"), File::kCreateForWriting, &log);
        ASSERT_EQ(file.write("abc", 3), 3);
        ASSERT_EQ(file.close(), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(dir.path("new")), "abc");
    // Nothing is made through a dangling link.
    try {
        File file(wide("dangling"), File::kCreateForWriting, &log);
        ADD_FAILURE() << "no exception";
    } catch (const OKR_FileText& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    EXPECT_FALSE(exists(dir.path("other/made")));
    ASSERT_EQ(::lstat(dir.path("dangling").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A File that goes without a close leaves its name as it was: an existing file keeps its bytes,
    // a new name names nothing; another file that took the new name meanwhile stays.
    kvztest::writeFile(dir.path("kept"), "old contents");
    {
        File file(wide("kept"), File::kCreateForWriting, &log);
        ASSERT_EQ(file.write("new", 3), 3);
    }
    EXPECT_EQ(readFile(dir.path("kept")), "old contents");
    for (const char* name : {"unfinished", "taken"}) {
        File file(wide(name), File::kCreateForWriting, &log);
        ASSERT_EQ(file.write("new", 3), 3);
        if (std::string(name) == "taken") {
            kvztest::writeFile(dir.path("taker"), "other");
            ASSERT_EQ(::rename(dir.path("taker").c_str(), dir.path("taken").c_str()), 0);
        }
    }
    EXPECT_FALSE(exists(dir.path("unfinished")));
    EXPECT_EQ(readFile(dir.path("taken")), "other");
    // A close that succeeded keeps a new file.
    {
        File file(wide("finished"), File::kCreateForWriting, &log);
        ASSERT_EQ(file.write("new", 3), 3);
        ASSERT_EQ(file.close(), 0);
    }
    EXPECT_EQ(readFile(dir.path("finished")), "new");

    // A FIFO is refused at once instead of waiting for a reader, a folder as ever.
    ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path("folder"));
    for (const auto& [name, code] : {std::pair<const char*, int>{"fifo", ENXIO}, {"folder", EISDIR}}) {
        SCOPED_TRACE(name);
        try {
            File file(wide(name), File::kCreateForWriting, &log);
            ADD_FAILURE() << "no exception";
        } catch (const OKR_FileText& e) {
            EXPECT_EQ(e.text(), "File::File(name, mode): could not create file");
            EXPECT_EQ(e.code(), code);
        }
    }
    // A FIFO with a reader opens, and is refused for what it is.
    const int reader = ::open(dir.path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    try {
        File file(wide("fifo"), File::kCreateForWriting, &log);
        ADD_FAILURE() << "no exception";
    } catch (const OKR_FileText& e) {
        EXPECT_EQ(e.code(), EINVAL);
    }
    ::close(reader);
}

// A file that another target of the run reached first (a hard link to it, a link to it) is
// refused before anything of it changes, with its reason; the first target keeps writing it, and
// a later try of the same target opens it again.
TEST_F(FileTest, ASecondNameOfAFileTheRunReachedIsRefusedAndTheFirstKeepsIt) {
    const std::string a = dir.path("a");
    kvztest::writeFile(a, "old");
    ASSERT_EQ(::link(a.c_str(), dir.path("b").c_str()), 0);
    ASSERT_EQ(::symlink(a.c_str(), dir.path("s").c_str()), 0);
    const std::string who = "a of " + dir.path("");
    auto one = std::make_unique<File>(wide("a"), File::kCreateForWriting, &log, 0, who);
    ASSERT_EQ(one->write("first", 5), 5);
    EXPECT_EQ(readFile(a), "old");  // until the first is closed
    for (const char* other : {"b", "s"}) {
        SCOPED_TRACE(other);
        try {
            File two(wide(other), File::kCreateForWriting, &log, 0,
                     std::string(other) + " of " + dir.path(""));
            ADD_FAILURE() << "no exception";
        } catch (const OKR_FileText& e) {
            EXPECT_EQ(e.code(), EEXIST);
            EXPECT_TRUE(e.refused());
            EXPECT_EQ(e.reason(), kSameFileReason);
        }
        EXPECT_EQ(readFile(a), "old");
    }
    ASSERT_EQ(one->close(), 0);
    one.reset();
    EXPECT_EQ(readFile(a), "first");
    // Another try of the first target: written again.
    File again(wide("a"), File::kCreateForWriting, &log, 0, who);
    ASSERT_EQ(again.write("again", 5), 5);
    ASSERT_EQ(again.close(), 0);
    EXPECT_EQ(readFile(a), "again");
    EXPECT_EQ(readFile(dir.path("b")), "again");
}

// A try that cannot finish leaves the name as it was: the whole file a finished try made stays
// whole, and so does a file the run did not make; a name that another restore took or holds under
// its lock before the close is refused at the close with its own reason, and left as it is.
TEST_F(FileTest, AnUnfinishedOrRefusedTryLeavesTheNameAsItWas) {
    const std::string who = "made of " + dir.path("");
    {
        File first(wide("made"), File::kCreateForWriting, &log, 0, who);
        ASSERT_EQ(first.write("whole", 5), 5);
        ASSERT_EQ(first.close(), 0);
    }
    {
        File retry(wide("made"), File::kCreateForWriting, &log, 0, who);
        ASSERT_EQ(retry.write("pa", 2), 2);
    }
    EXPECT_EQ(readFile(dir.path("made")), "whole");
    kvztest::writeFile(dir.path("theirs"), "old contents");
    for (int i = 0; i < 2; ++i) {
        File file(wide("theirs"), File::kCreateForWriting, &log, 0, "theirs of " + dir.path(""));
        ASSERT_EQ(file.write("pa", 2), 2);
    }
    EXPECT_EQ(readFile(dir.path("theirs")), "old contents");
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "held under another's lock" : "the name taken meanwhile");
        const std::string name = locked ? "held" : "taken";
        if (locked) kvztest::writeFile(dir.path(name), "other");
        File file(wide(name), File::kCreateForWriting, &log, 0, name);
        ASSERT_EQ(file.write("new", 3), 3);
        if (!locked) kvztest::writeFile(dir.path(name), "other");
        const int other = ::open(dir.path(name).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (locked) {
            ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &lock), 0);
        }
        EXPECT_EQ(file.close(), -1);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(file.refusal(), kvz::os::kInUseReason);
        ::close(other);
        EXPECT_EQ(readFile(dir.path(name)), "other");
    }
}

TEST_F(FileTest, OpenFailuresThrowTheirTextWithTheSystemCode) {
    struct Case {
        std::u16string name;
        int32_t mode;
        const char* text;
        int code;
    };
    const Case cases[] = {
        {wide("missing/target"), File::kCreateForWriting, "File::File(name, mode): could not create file",
         ENOENT},
        {wide("missing"), File::kOpenForReading, "File::File(name, mode): could not open file", ENOENT},
        {wide("a") + u'\0' + u"b", File::kOpenForReading, "File::File(name, mode): could not open file",
         EINVAL},
        {wide("a") + u'\0' + u"b", File::kCreateForWriting, "File::File(name, mode): could not create file",
         EINVAL},
        {wide("x"), 3, "File::File(name, mode): invalid mode", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        errno = 0;
        try {
            File file(c.name, c.mode, &log);
            ADD_FAILURE() << "no exception";
        } catch (const OKR_FileText& e) {
            EXPECT_EQ(e.text(), c.text);
            EXPECT_EQ(e.code(), c.code);
            if (c.code != 0) {
                EXPECT_EQ(errno, c.code);
            }
        }
    }
    // A FIFO is refused for reading at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
    try {
        File file(wide("fifo"), File::kOpenForReading, &log);
        ADD_FAILURE() << "no exception";
    } catch (const OKR_FileText& e) {
        EXPECT_EQ(e.text(), std::string("File::File(name, mode): could not open file"));
        EXPECT_EQ(e.code(), EINVAL);
    }
    ASSERT_EQ(::unlink(dir.path("fifo").c_str()), 0);
    EXPECT_NE(log.all().find("ZUQ9001E"), std::string::npos) << log.all();
    EXPECT_NE(log.all().find("BOOM! Mode `3' not supported by class File."), std::string::npos);
    EXPECT_TRUE(dir.names().empty());
}

TEST_F(FileTest, NamesAboveTheLowByteReachTheSystemInTheMultibyteForm) {
    const std::u16string name = wide("") + u"\u0141\u00e9d\U0001F600";
    {
        File file(name, File::kCreateForWriting, &log);
        ASSERT_EQ(file.write("abc", 3), 3);
        ASSERT_EQ(file.close(), 0);
    }
    // Units up to 0xFF stay one byte of that value, the others become UTF-8.
    const std::string utf8 = dir.path(
        "\xc5\x81\xe9"
        "d\xf0\x9f\x98\x80");
    EXPECT_EQ(readFile(utf8), "abc");
    File in(name, File::kOpenForReading, &log);
    char buf[8] = {};
    EXPECT_EQ(in.read(buf, sizeof buf), 3u);
}

TEST_F(FileTest, ReadGivesWholeBlocksThenTheRestThenZero) {
    const std::string bytes = kvztest::pattern(10000);
    kvztest::writeFile(dir.path("in"), bytes);
    File file(wide("in"), File::kOpenForReading, &log);
    std::string back(4096, '\0');
    std::string all;
    uint32_t n;
    std::vector<uint32_t> sizes;
    while ((n = file.read(back.data(), 4096)) > 0) {
        sizes.push_back(n);
        all.append(back.data(), n);
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{4096, 4096, 1808}));
    EXPECT_EQ(all, bytes);
    EXPECT_EQ(file.read(back.data(), 4096), 0u);
    EXPECT_EQ(file.write("x", 1), -1);  // not open for writing
    EXPECT_EQ(errno, EBADF);
}

TEST_F(FileTest, AFailingReadThrowsTheSystemCodeAndText) {
    std::filesystem::create_directory(dir.path("sub"));
    File file(wide("sub"), File::kOpenForReading, &log);
    char buf[16];
    try {
        file.read(buf, sizeof buf);
        ADD_FAILURE() << "no exception";
    } catch (const OKR_ErrnoException& e) {
        EXPECT_EQ(e.code(), static_cast<uint32_t>(EISDIR));
        EXPECT_EQ(e.text(), u"Is a directory");
    }
    std::ostringstream os;
    os << file;
    EXPECT_EQ(os.str(),
              "File[name=`" + dir.path("sub") + "', handle=`" + std::to_string(file.handle()) + "']");
}

TEST_F(FileTest, ErrnoExceptionTakesTheCurrentCode) {
    errno = ENOSPC;
    OKR_ErrnoException e;
    EXPECT_EQ(e.code(), static_cast<uint32_t>(ENOSPC));
    EXPECT_EQ(e.text(), u"No space left on device");
    const OKR_ErrnoException copy = e;
    EXPECT_EQ(copy.code(), e.code());
    EXPECT_EQ(copy.text(), e.text());
}

}  // namespace
