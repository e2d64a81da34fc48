#include "platform/os/locked-file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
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
    std::this_thread::sleep_for(50ms);  // the waiter polls the old file's lock meanwhile
    replaceFile(path, "new", 0600);
    held.reset();
    waiter.join();
    EXPECT_EQ(seen, "new");
}

}  // namespace
}  // namespace kvz::os
