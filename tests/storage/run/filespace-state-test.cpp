// Begin and completion marks of a backup run on the real store's file spaces.
#include "storage/run/filespace-state.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/storage/run/run-fixture.h"

namespace {

using FilespaceStateTest = RunFixture;

// Counts matches that do not overlap, since the search resumes behind each hit: "aa" occurs once
// in "aaa". `part` must not be empty, or the position would never advance.
int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size()) ++n;
    return n;
}

TEST_F(FilespaceStateTest, StartRegistersAndMarksBothAndStopMarksThemAgain) {
    const std::string before = store_.listing("list-filespaces");
    EXPECT_EQ(updateFSStart(u"NODE1", TempStore::kPassword16, u"SRV1"), 0);
    const std::string started = store_.listing("list-filespaces");
    // The tabs on both sides match a whole column, so the row of "kvzmux" is not counted as one of
    // "kvz".
    EXPECT_EQ(countOf(started, "\tkvzmux\t"), 1) << started;
    EXPECT_EQ(countOf(started, "\tkvz\t"), 1) << started;
    EXPECT_NE(started, before);
    EXPECT_EQ(updateFSStop(u"NODE1", TempStore::kPassword16, u"SRV1"), 0);
    EXPECT_NE(store_.listing("list-filespaces"), started) << "the completion time is recorded";
}

TEST_F(FilespaceStateTest, StopRegistersNothing) {
    EXPECT_EQ(updateFSStop(u"NODE1", TempStore::kPassword16, u"SRV1"), 1);
    // Searched without tabs, so zero rules out both file spaces at once.
    EXPECT_EQ(countOf(store_.listing("list-filespaces"), "kvz"), 0);
}

TEST_F(FilespaceStateTest, FailuresGiveOne) {
    EXPECT_EQ(updateFSStart(u"NODE1", u"wrong", u"SRV1"), 1);
    EXPECT_EQ(updateFSStart(u"NODE1", TempStore::kPassword16, u"SRV 1"), 1);
}

TEST_F(FilespaceStateTest, FailedStubUpdateLeavesTheDataSpaceAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The start makes the first two updates; the stop's first one is refused.
    setenv("VRQ_FAULTS", "vlqUpdateFS:3:2900", 1);
    // Runs in the death test's child process, where a failed EXPECT would not reach the parent;
    // the checks are therefore folded into the exit code and the details go to stderr.
    auto scenario = [&] {
        const int start = updateFSStart(u"NODE1", TempStore::kPassword16, u"SRV1");
        const std::string started = store_.listing("list-filespaces");
        const int stop = updateFSStop(u"NODE1", TempStore::kPassword16, u"SRV1");
        // Comparing the whole listing shows that the refused stop changed neither file space.
        const bool ok = start == 0 && stop == 1 && store_.listing("list-filespaces") == started;
        if (!ok) fprintf(stderr, "start=%d stop=%d\n", start, stop);
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
    // Later tests in this process would otherwise inherit the fault setting.
    unsetenv("VRQ_FAULTS");
}

}  // namespace
