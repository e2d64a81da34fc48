#include "platform/os/locked-file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/os/clock.h"
#include "platform/os/file-util.h"
#include "platform/os/os-error.h"
#include "tests/support/fast-clock.h"
#include "tests/support/temp-dir.h"

namespace kvz::os {
namespace {

using namespace std::chrono_literals;
using kvztest::TempDir;

// A missing file is made empty with the mode; a second holder waits for the lock, at most its wait.
TEST(LockedFile, AMissingFileIsMadeEmptyAndASecondHolderWaitsItsTime) {
    TempDir dir;
    const std::string path = dir.file("record");
    kvz::FastClock clock;
    kvz::ScopedClock installed(clock);
    {
        LockedFile held = LockedFile::open(path, 0600, 1s);
        EXPECT_EQ(held.read(), "");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const auto before = clock.monotonicNow();
        try {
            LockedFile::open(path, 0600, 1s);
            ADD_FAILURE() << "a second lock while the first is held";
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), ETIMEDOUT) << e.what();
        }
        EXPECT_GE(clock.monotonicNow() - before, 1s);
    }
    EXPECT_EQ(LockedFile::open(path, 0600, 1s).read(), "");
    EXPECT_THROW(LockedFile::open(dir.file("no/folder/record"), 0600, 1s), OsError);
}

// A holder that renames a new file over the path: the waiter ends up holding the new file.
TEST(LockedFile, AWaiterGetsTheFileRenamedOverThePath) {
    TempDir dir;
    const std::string path = dir.file("record");
    replaceFile(path, "old", 0600);
    std::string seen;
    std::optional<LockedFile> held;
    held.emplace(LockedFile::open(path, 0600, 10s));
    std::thread waiter([&] { seen = LockedFile::open(path, 0600, 10s).read(); });
    // A quiet time in which the waiter polls the old file's lock (the case holds either way).
    std::this_thread::sleep_for(50ms);
    replaceFile(path, "new", 0600);
    held.reset();
    waiter.join();
    EXPECT_EQ(seen, "new");
}

// Only a regular file at the path is locked: a folder, a link (also one to a good file, and a
// dangling one, which is not followed to make a file) and a pipe are refused, each with its errno.
TEST(LockedFile, OnlyARegularFileAtThePathIsLocked) {
    TempDir dir;
    const std::string path = dir.file("record");
    kvztest::writeFile(dir.file("target"), "bytes");
    const struct {
        const char* name;
        std::function<void()> make;
        int code;
    } cases[] = {
        {"folder", [&] { std::filesystem::create_directory(path); }, EISDIR},
        {"link to a file", [&] { std::filesystem::create_symlink(dir.file("target"), path); }, ELOOP},
        {"dangling link", [&] { std::filesystem::create_symlink(dir.file("none"), path); }, ELOOP},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        c.make();
        try {
            LockedFile::open(path, 0600, 1s);
            ADD_FAILURE() << "locked";
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("none")));
    EXPECT_EQ(kvztest::readFile(dir.file("target")), "bytes");
}

// The holder removes the regular files named as replaceFile's temporaries for the path, and
// nothing else: an operator's copies of the file, folders and links stay.
TEST(LockedFile, TheHolderRemovesOnlyThePathsLeftTemporaries) {
    TempDir dir;
    const std::string path = dir.file("record");
    for (const char* name :
         {"record.kvz-tmp-a1B2c3", "record.kvz-tmp-ZZZZZZ", "record.a1B2c3", "record.backup", "record.broken",
          "record.kvz-tmp-a1B2c", "record.kvz-tmp-a1B2c3d", "other.kvz-tmp-a1B2c3", "recordXkvz-tmp-a1B2c3",
          "record.kvz-tmp-a1-2c3"})
        kvztest::writeFile(dir.file(name), "x");
    std::filesystem::create_directory(dir.file("record.kvz-tmp-Folder"));
    std::filesystem::create_symlink(dir.file("record.backup"), dir.file("record.kvz-tmp-LinkIt"));
    const LockedFile held = LockedFile::open(path, 0600, 1s);
    EXPECT_EQ(held.removeLeftTemporaries(), 2);
    EXPECT_FALSE(std::filesystem::exists(dir.file("record.kvz-tmp-a1B2c3")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("record.kvz-tmp-ZZZZZZ")));
    for (const char* name :
         {"record.a1B2c3", "record.backup", "record.broken", "record.kvz-tmp-a1B2c", "record.kvz-tmp-a1B2c3d",
          "other.kvz-tmp-a1B2c3", "recordXkvz-tmp-a1B2c3", "record.kvz-tmp-a1-2c3", "record.kvz-tmp-Folder"})
        EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("record.kvz-tmp-LinkIt")));
    held.replace("new", 0600);
    EXPECT_EQ(kvztest::readFile(path), "new");
    EXPECT_EQ(held.removeLeftTemporaries(), 0);
}

}  // namespace
}  // namespace kvz::os
