#include "service/core/backup-id-ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "tests/support/fast-clock.h"
#include "tests/support/scoped-utc.h"
#include "tests/support/temp-dir.h"

namespace {

using kestel::BackupIdLedger;

class BackupIdLedgerTest : public ::testing::Test {
  protected:
    BackupIdLedgerTest() { at(10, 15, 30); }
    // The clock at 2026-03-04 hh:mm:ss UTC (year field B4).
    void at(int hour, int minute, int second) {
        clock_.setWall(
            std::chrono::system_clock::from_time_t(kvztest::utcSeconds(2026, 3, 4, hour, minute, second)));
    }
    static std::string id(int hour, int minute) {
        char text[32];
        std::snprintf(text, sizeof text, "SAP___B40304%02d%02d", hour, minute);
        return text;
    }
    static std::string handOut(BackupIdLedger& ledger, const std::vector<std::string>& names,
                               bool appServer = false) {
        return kvz::narrow(ledger.handOut(u"SAP___", names, appServer));
    }
    std::string state() const { return dir_.path() + "/kestel-backup-ids"; }

    kvztest::ScopedUtc utc_;
    kvz::FastClock clock_;
    kvz::ScopedClock installed_{clock_};
    kvztest::TempDir dir_{"ledger"};
};

// One file's backups of one minute take the following minutes; other files keep the minute's id.
TEST_F(BackupIdLedgerTest, BackupsOfOneFileNeverShareAnId) {
    BackupIdLedger ledger("");
    EXPECT_EQ(handOut(ledger, {"/d/a"}), id(10, 15));
    EXPECT_EQ(handOut(ledger, {"/d/b"}), id(10, 15));
    EXPECT_EQ(handOut(ledger, {"/d/a"}), id(10, 16));
    EXPECT_EQ(handOut(ledger, {"/d/c", "/d/b"}), id(10, 16));  // b is under 10:15 already
    EXPECT_EQ(handOut(ledger, {"/d/a", "/d/b"}), id(10, 17));
    // The clock catches up: the minutes behind it are free again for nobody, the ones ahead stay taken.
    at(10, 16, 59);
    EXPECT_EQ(handOut(ledger, {"/d/a"}), id(10, 18));
    EXPECT_EQ(handOut(ledger, {"/d/x"}), id(10, 16));
}

// Application-server backups avoid one another whatever they save, and any backup of their files.
TEST_F(BackupIdLedgerTest, ApplicationServerBackupsTakeAMinuteEach) {
    BackupIdLedger ledger("");
    EXPECT_EQ(handOut(ledger, {"/as/one"}, true), id(10, 15));
    EXPECT_EQ(handOut(ledger, {"/as/two"}, true), id(10, 16));
    EXPECT_EQ(handOut(ledger, {"/d/plain"}), id(10, 15));
    EXPECT_EQ(handOut(ledger, {"/as/one"}), id(10, 16));
    EXPECT_EQ(handOut(ledger, {"/as/three"}, true), id(10, 17));
}

// The ids of the current minute and later survive a restart; the file is private and holds no past.
TEST_F(BackupIdLedgerTest, IdsAheadOfTheClockSurviveARestart) {
    {
        BackupIdLedger ledger(state());
        for (int i = 0; i < 3; ++i) handOut(ledger, {"/as/admin.config"}, true);
        handOut(ledger, {"/d/a blank\tand tab"});
    }
    struct stat status {};
    ASSERT_EQ(::stat(state().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    {
        BackupIdLedger restarted(state());
        EXPECT_EQ(handOut(restarted, {"/as/admin.config"}, true), id(10, 18));
        EXPECT_EQ(handOut(restarted, {"/d/a blank\tand tab"}), id(10, 16));
    }
    at(10, 17, 0);
    BackupIdLedger later(state());
    EXPECT_EQ(handOut(later, {"/d/new"}), id(10, 17));
    const std::string text = kvztest::readFile(state());
    EXPECT_EQ(text.find(id(10, 15)), std::string::npos) << text;
    EXPECT_EQ(text.find(id(10, 16)), std::string::npos) << text;
    EXPECT_NE(text.find(id(10, 18)), std::string::npos) << text;
}

// A damaged or unreadable state file is an empty record with a line on standard error, and is
// replaced by the next hand-out; a state file that cannot be written keeps the record in memory.
TEST_F(BackupIdLedgerTest, ADamagedStateFileIsAnEmptyRecord) {
    const std::string good = "kestel backup ids 1\n" +
                             std::to_string(kvztest::utcSeconds(2026, 3, 4, 10, 15, 0)) +
                             " 0 16:" + id(10, 15) + " 1\n4:/d/a\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"good", good},
        {"empty", ""},
        {"other header", "kestel backup ids 2\n"},
        {"cut short", good.substr(0, good.size() - 3)},
        {"long name length", good.substr(0, good.size() - 6) + "99:/d/a\n"},
        {"bad kind", "kestel backup ids 1\n0 7 1:x 0\n"},
        {"binary", std::string("\0\1\2\3", 4)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        kvztest::writeFile(state(), bytes);
        BackupIdLedger ledger(state());
        ::testing::internal::CaptureStderr();
        const std::string first = handOut(ledger, {"/d/a"});
        const std::string captured = ::testing::internal::GetCapturedStderr();
        const bool damaged = name != "good";
        EXPECT_EQ(first, damaged ? id(10, 15) : id(10, 16));
        EXPECT_EQ(captured.find("is damaged") != std::string::npos, damaged) << captured;
        BackupIdLedger again(state());
        EXPECT_EQ(handOut(again, {"/d/a"}), damaged ? id(10, 16) : id(10, 17));
    }

    // A folder where the file should be: nothing can be read or written, the ids still differ.
    std::filesystem::remove(state());
    std::filesystem::create_directories(state());
    BackupIdLedger blocked(state());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(handOut(blocked, {"/d/a"}), id(10, 15));
    EXPECT_EQ(handOut(blocked, {"/d/a"}), id(10, 16));
    const std::string captured = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(captured.find("kept in memory only"), std::string::npos) << captured;
}

}  // namespace
