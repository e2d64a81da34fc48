/*
 * Covers three small parts of the OS layer: the texts made from error numbers, the loading of
 * shared libraries, and the identity of a process. The library case uses the C math library, which
 * Linux systems with glibc provide, and the process case forks a real child, so both depend on the
 * running system and not on fakes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os/dynamic-library.h"
#include "platform/os/os-error.h"
#include "platform/os/system-info.h"

namespace kvz::os {
namespace {

TEST(OsError, TextsOfErrorNumbers) {
    // The number follows the text in hexadecimal: EACCES is 13, so 0xd, and ECONNREFUSED is 111,
    // so 0x6f.
    struct Case {
        int code;
        std::string text;
    } cases[] = {
        {ENOENT, "No such file or directory (0x2)"},
        {EACCES, "Permission denied (0xd)"},
        {ECONNREFUSED, "Connection refused (0x6f)"},
    };
    for (const auto& c : cases) EXPECT_EQ(lastErrorText(c.code), c.text);
    EXPECT_EQ(systemErrorText(ENOENT), "No such file or directory");
    OsError error(EEXIST, "cannot install");
    EXPECT_EQ(error.code(), EEXIST);
    EXPECT_STREQ(error.what(), "cannot install: File exists");
    // With an empty context the colon is left out too.
    EXPECT_STREQ(OsError(EEXIST, "").what(), "File exists");
}

TEST(DynamicLibrary, LoadsResolvesAndReportsDlerror) {
    EXPECT_EQ(DynamicLibrary::fileNameFor("kvzor"), "libkvzor.so");

    DynamicLibrary math = DynamicLibrary::open("libm.so.6");
    // The caller supplies the function's type, which a symbol lookup cannot check, so it must
    // match the real signature of cos.
    auto cosine = math.function<double (*)(double)>("cos");
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    try {
        math.symbol("kvz_no_such_symbol");
        ADD_FAILURE();
    } catch (const DynamicLibraryError& e) {
        EXPECT_NE(std::string(e.what()).find("kvz_no_such_symbol"), std::string::npos) << e.what();
    }
    // The handle has one owner: after the move math counts as closed, and closing moved ends its
    // use, so a later lookup throws.
    DynamicLibrary moved = std::move(math);
    EXPECT_FALSE(math.isOpen());
    EXPECT_TRUE(moved.isOpen());
    moved.close();
    EXPECT_FALSE(moved.isOpen());
    EXPECT_THROW(moved.symbol("cos"), DynamicLibraryError);

    try {
        DynamicLibrary::open("libkvz-no-such-library.so");
        ADD_FAILURE();
    } catch (const DynamicLibraryError& e) {
        EXPECT_NE(std::string(e.what()).find("libkvz-no-such-library.so"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace kvz::os

// A process is named by its id and its start time in this boot: a forked child differs from its
// parent, a reaped one and an id nobody runs have none.
TEST(SystemInfo, BootIdAndProcessStartTicksNameOneProcess) {
    const std::string boot = kvz::os::bootId();
    EXPECT_EQ(boot.size(), 36u) << boot;
    EXPECT_EQ(kvz::os::bootId(), boot);
    const auto self = kvz::os::processStartTicks(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(kvz::os::processStartTicks(::getpid()), self);
    EXPECT_FALSE(kvz::os::processStartTicks(0).has_value());
    EXPECT_FALSE(kvz::os::processStartTicks(-1).has_value());
    const pid_t child = ::fork();
    // The child stays in pause until it is killed, and would leave by _exit, so it never runs the
    // rest of the tests or the parent's exit handlers.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Read while the child still exists, before the kill below.
    const auto started = kvz::os::processStartTicks(child);
    ASSERT_TRUE(started.has_value());
    // Equality is allowed because both processes may start within the same tick.
    EXPECT_GE(*started, *self);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The wait above matters: a killed child keeps its process entry until its parent has reaped
    // it.
    EXPECT_FALSE(kvz::os::processStartTicks(child).has_value()) << "a reaped child runs no longer";
}
