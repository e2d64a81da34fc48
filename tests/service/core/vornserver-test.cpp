/*
 * Checks how a Vornserver hands out its management classes and when it counts as available. The
 * class tests fill the archive and backup lists by hand, then take and release names while the use
 * counts carry over from one call to the next, so the order of the calls within a test matters.
 * The availability test sets the server's allowed days and moves an installed clock through the
 * week.
 */
#include "service/core/vornserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/os/clock.h"
#include "tests/support/fast-clock.h"
#include "tests/support/scoped-utc.h"

using kestel::Mgmtclass;
using kestel::Vornserver;

namespace {

// 13 December 2026 is a Sunday.
std::chrono::system_clock::time_point onDay(int weekday) {
    // Weekday 0 gives the 13th and 6 the 19th, a Saturday. Noon keeps the time well away from a
    // change of day.
    return std::chrono::system_clock::from_time_t(kvztest::utcSeconds(2026, 12, 13 + weekday, 12, 0, 0));
}

// The list holds pointers, so the returned reference stays good when later classes are added.
// Names given in lower case are looked up in upper case: "a" is handed out as A.
Mgmtclass& addArchive(Vornserver& s, const char* name, uint8_t available, int16_t copy = 0) {
    s.archive_classes.push_back(std::make_unique<Mgmtclass>(name));
    s.archive_classes.back()->available = available;
    s.archive_classes.back()->copy = copy;
    return *s.archive_classes.back();
}

TEST(VornserverClasses, HandedOutOnceInListOrder) {
    Vornserver s("srv");
    addArchive(s, "a", 1);
    addArchive(s, "b", 1);
    EXPECT_EQ(s.getnextArchiveMgmtclass(0, 0, 1), u"A");
    EXPECT_EQ(s.getnextArchiveMgmtclass(0, 0, 1), u"B");
    EXPECT_EQ(s.getnextArchiveMgmtclass(0, 0, 1), u"");
    EXPECT_EQ(s.releaseArchiveMgmtclass(u"A"), 0);
    EXPECT_EQ(s.getnextArchiveMgmtclass(0, 0, 1), u"A");
    // Ignoring the use count shares the first qualifying class.
    EXPECT_EQ(s.getnextArchiveMgmtclass(1, 0, 1), u"A");
    // The release brought A back to 0; the take after it and the shared take make 2.
    EXPECT_EQ(s.archive_classes[0]->used, 2);
}

TEST(VornserverClasses, CopyNumbers) {
    Vornserver s("srv");
    addArchive(s, "c1", 1, 1);
    addArchive(s, "c2", 1, 2);
    EXPECT_EQ(s.getnextArchiveMgmtclass(0, 2, 0), u"C2");
    EXPECT_EQ(s.getnextArchiveMgmtclass(0, 2, 0), u"");
    // No class carries copy number 3, so ignoring the use count does not help.
    EXPECT_EQ(s.getnextArchiveMgmtclass(1, 3, 0), u"");
    // Flag set or copy 0: copy numbers are not looked at.
    EXPECT_EQ(s.getnextArchiveMgmtclass(0, 2, 1), u"C1");
    // C1 was taken by the call before; without the release the next call would find both classes
    // in use.
    EXPECT_EQ(s.releaseArchiveMgmtclass(u"C1"), 0);
    EXPECT_EQ(s.getnextArchiveMgmtclass(0, 0, 0), u"C1");
    EXPECT_EQ(s.getArchiveMgmtclassCopy(u"C2"), 2);
    EXPECT_EQ(s.getArchiveMgmtclassCopy(u"C3"), -1);
}

TEST(VornserverClasses, AvailabilityTakesAndReleases) {
    Vornserver s("srv");
    s.backup_classes.push_back(std::make_unique<Mgmtclass>("default"));
    s.backup_classes.push_back(std::make_unique<Mgmtclass>("backonly"));
    addArchive(s, "default", 0);
    addArchive(s, "other", 0);
    // The server reports DEFAULT with an archive copy group: both lists' DEFAULT become available.
    s.setMgmtclassAvailable(u"DEFAULT");
    s.setMgmtclassAvailable(u"default");  // exact names only
    EXPECT_EQ(s.countAvailableBackupMgmtclasses(), 1);
    EXPECT_EQ(s.countAvailableArchiveMgmtclasses(), 1);
    // Brackets mark a class that is not available, and a blank follows each name, the last one
    // too.
    EXPECT_EQ(s.getBackupMgmtclassList(), u"DEFAULT [BACKONLY] ");
    EXPECT_EQ(s.getArchiveMgmtclassList(), u"DEFAULT [OTHER] ");
    // An unavailable class is never chosen, but a take still counts it.
    EXPECT_EQ(s.getnextBackupMgmtclass(0, 0, 1), u"DEFAULT");
    EXPECT_EQ(s.getnextBackupMgmtclass(0, 0, 1), u"");
    EXPECT_EQ(s.takeBackupMgmtclass(u"BACKONLY"), 0);
    // The expected values follow the use count: a take answers the count before it, 0 and then 1,
    // and the release from 2 answers the 1 that is left.
    EXPECT_EQ(s.takeBackupMgmtclass(u"BACKONLY"), 1);
    EXPECT_EQ(s.releaseBackupMgmtclass(u"BACKONLY"), 1);
    EXPECT_EQ(s.takeBackupMgmtclass(u"NONE"), -1);
    EXPECT_EQ(s.releaseArchiveMgmtclass(u"NONE"), -1);
    EXPECT_EQ(s.getArchiveMgmtclassCopy(u"OTHER"), -1);  // not available
}

TEST(VornserverClasses, IsAvailable) {
    // The weekday is worked out from local time, so the zone is fixed to match the UTC times of
    // onDay.
    kvztest::ScopedUtc utc;
    kvz::FastClock clock;
    kvz::ScopedClock installed(clock);
    Vornserver s("srv");
    s.clearDays();
    s.setDay(0, 1);
    s.setDay(6, 1);
    s.setDay(7, 1);  // no such day
    struct Case {
        const char* what;
        uint8_t ok;
        int32_t share;
        int weekday;
        int32_t function;
        bool available;
    };
    // Function 1 needs an allowed day, here 0 or 6. Function 2 passes on a Monday but still needs
    // a share other than 0 and a good check. Function 6 passes although all three speak against
    // it. A share of -1 does not block.
    const Case cases[] = {
        {"backup on Sunday", 1, -1, 0, 1, true},
        {"backup on Saturday", 1, 2, 6, 1, true},
        {"backup on Monday", 1, -1, 1, 1, false},
        {"restore on Monday", 1, -1, 1, 2, true},
        {"share 0", 1, 0, 0, 2, false},
        {"failed check", 0, -1, 0, 2, false},
        {"password, failed check, Monday", 0, 0, 1, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.ok = c.ok;
        s.assigned_sessions = c.share;
        clock.setWall(onDay(c.weekday));
        EXPECT_EQ(s.isAvailable(c.function), c.available);
    }
}

}  // namespace
