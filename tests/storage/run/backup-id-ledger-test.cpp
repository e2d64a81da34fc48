#include "storage/run/backup-id-ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "platform/os/locked-file.h"
#include "tests/support/fast-clock.h"
#include "tests/support/scoped-utc.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"

namespace {

using namespace std::chrono_literals;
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
                               bool appServer = false, const kestel::StoredBackupIds& stored = {}) {
        return kvz::narrow(ledger.handOut(u"SAP___", names, appServer, stored));
    }
    // A record holding `held` for /d/a, handed out at 10:15.
    static std::string recordText(const std::string& held) {
        return "kestel backup ids 1\n" + std::to_string(kvztest::utcSeconds(2026, 3, 4, 10, 15, 0)) +
               " 0 16:" + held + " 1\n4:/d/a\n";
    }
    std::string state() const { return dir_.path() + "/kestel-backup-ids"; }

    kvztest::ScopedUtc utc_;
    kvz::FastClock clock_;
    kvz::ScopedClock installed_{clock_};
    kvztest::TempDir dir_{"ledger"};
};

// Backups of one minute, of the same files or of different ones, take the following minutes: no
// two share an id. The ids run ahead of the clock while the burst lasts and meet it again after.
TEST_F(BackupIdLedgerTest, NoTwoBackupsShareAnId) {
    BackupIdLedger ledger("");
    EXPECT_EQ(handOut(ledger, {"/d/a"}), id(10, 15));
    EXPECT_EQ(handOut(ledger, {"/d/b"}), id(10, 16));
    EXPECT_EQ(handOut(ledger, {"/d/a"}), id(10, 17));
    EXPECT_EQ(handOut(ledger, {"/d/c", "/d/b"}), id(10, 18));
    EXPECT_EQ(handOut(ledger, {"/d/a", "/d/b"}), id(10, 19));
    // The clock catches up: the minutes behind it are free again for nobody, the ones ahead stay taken.
    at(10, 16, 59);
    EXPECT_EQ(handOut(ledger, {"/d/a"}), id(10, 20));
    EXPECT_EQ(handOut(ledger, {"/d/x"}), id(10, 21));
    at(10, 30, 0);
    EXPECT_EQ(handOut(ledger, {"/d/y"}), id(10, 30));
}

// Overlapping sets in one minute: each backup sorts after every earlier backup of any of its files,
// also when the one it overlaps took a later minute (C shares f3 with B, which moved on for f2).
TEST_F(BackupIdLedgerTest, AnOverlapChainInOneMinuteStaysInOrder) {
    BackupIdLedger ledger("");
    const std::string a = handOut(ledger, {"/d/f1", "/d/f2"});
    const std::string b = handOut(ledger, {"/d/f2", "/d/f3"});
    const std::string c = handOut(ledger, {"/d/f3", "/d/f4"});
    const std::string d = handOut(ledger, {"/d/f4", "/d/f1"});
    EXPECT_EQ(a, id(10, 15));
    EXPECT_EQ(b, id(10, 16));
    EXPECT_EQ(c, id(10, 17));
    EXPECT_EQ(d, id(10, 18));
    EXPECT_EQ(handOut(ledger, {"/d/f5"}), id(10, 19));  // shares no file, and still an id of its own
}

// The clock goes back (the repeated hour at the end of summer time, a clock set back by five
// minutes): a file's next backup still sorts after its earlier ones, across a restart of the
// service; a file without an earlier backup sorts after them too.
TEST(BackupIdLedgerClock, AClockThatGoesBackKeepsTheIdsOfAFileInOrder) {
    struct Case {
        const char* zone;
        std::time_t first;   // UTC
        std::time_t second;  // UTC, the local clock reads an earlier or the same minute
        const char* firstId;
        const char* laterIds[2];  // the file's next two backups
        const char* otherId;      // a file never saved before, after the others
    };
    const std::vector<Case> cases = {
        // 02:30 summer time, then 02:30 winter time an hour later.
        {"Europe/Berlin",
         kvztest::utcSeconds(2026, 10, 25, 0, 30, 10),
         kvztest::utcSeconds(2026, 10, 25, 1, 30, 10),
         "SAP___B410250230",
         {"SAP___B410250231", "SAP___B410250232"},
         "SAP___B410250233"},
        // 02:59 summer time, then 02:00 winter time a minute later.
        {"Europe/Berlin",
         kvztest::utcSeconds(2026, 10, 25, 0, 59, 0),
         kvztest::utcSeconds(2026, 10, 25, 1, 0, 0),
         "SAP___B410250259",
         {"SAP___B410250300", "SAP___B410250301"},
         "SAP___B410250302"},
        {"UTC",
         kvztest::utcSeconds(2026, 3, 4, 10, 15, 30),
         kvztest::utcSeconds(2026, 3, 4, 10, 10, 30),
         "SAP___B403041015",
         {"SAP___B403041016", "SAP___B403041017"},
         "SAP___B403041018"},
    };
    kvztest::TempDir dir("ledger-clock");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.firstId);
        kvztest::ScopedUtc zone(c.zone);
        kvz::FastClock clock;
        kvz::ScopedClock installed(clock);
        const std::string state = dir.path() + "/" + c.firstId;
        clock.setWall(std::chrono::system_clock::from_time_t(c.first));
        std::string last;
        {
            BackupIdLedger ledger(state);
            last = kvz::narrow(ledger.handOut(u"SAP___", {"/d/f", "/d/g"}, false, {}));
            EXPECT_EQ(last, c.firstId);
        }
        clock.setWall(std::chrono::system_clock::from_time_t(c.second));
        BackupIdLedger restarted(state);
        for (const char* expected : c.laterIds) {
            const std::string next = kvz::narrow(restarted.handOut(u"SAP___", {"/d/f"}, false, {}));
            EXPECT_EQ(next, expected);
            EXPECT_GT(next, last);
            last = next;
        }
        EXPECT_EQ(kvz::narrow(restarted.handOut(u"SAP___", {"/d/h"}, false, {})), c.otherId);
        EXPECT_GT(kvz::narrow(restarted.handOut(u"SAP___", {"/d/g"}, false, {})), c.firstId);
    }
}

// Two records on one state file (two services of the host) taking turns, with the clock moving on
// and going back: a file never gets one id twice, and never one below an id it had.
TEST_F(BackupIdLedgerTest, TwoRecordsOnOneFileTakingTurnsKeepEachFileInOrder) {
    BackupIdLedger one(state());
    BackupIdLedger two(state());
    const std::vector<std::vector<std::string>> sets = {
        {"/d/f1", "/d/f2"}, {"/d/f2", "/d/f3"}, {"/d/f3", "/d/f4"}, {"/d/f4"}, {"/d/f5"}, {"/d/f1", "/d/f5"}};
    const int steps[] = {0, 20, 0, -300, 45, 0, 70, -40};  // seconds between turns
    std::time_t now = kvztest::utcSeconds(2026, 3, 4, 10, 15, 30);
    std::map<std::string, std::string> greatest;
    ::testing::internal::CaptureStderr();
    for (int turn = 0; turn < 48; ++turn) {
        now += steps[turn % 8];
        clock_.setWall(std::chrono::system_clock::from_time_t(now));
        const std::vector<std::string>& files = sets[static_cast<size_t>(turn) % sets.size()];
        const std::string given = handOut(turn % 2 == 0 ? one : two, files);
        for (const std::string& file : files) {
            EXPECT_GT(given, greatest[file]) << "turn " << turn << " " << file;
            greatest[file] = given;
        }
    }
    const std::string captured = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(captured, "");
}

// The same with two threads at once, each with a record of its own on the file.
TEST(BackupIdLedgerShared, TwoRecordsHandingOutAtOnceNeverGiveOneFileAnIdTwice) {
    kvztest::ScopedUtc utc;
    kvz::FastClock clock(1.0);  // lock waits really sleep
    kvz::ScopedClock installed(clock);
    clock.setWall(std::chrono::system_clock::from_time_t(kvztest::utcSeconds(2026, 3, 4, 10, 15, 30)));
    kvztest::TempDir dir("ledger-shared");
    const std::string state = dir.path() + "/kestel-backup-ids";
    constexpr int kTurns = 40;
    std::vector<std::string> given[2];
    ::testing::internal::CaptureStderr();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                BackupIdLedger ledger(state);
                for (int i = 0; i < kTurns; ++i)
                    given[t].push_back(kvz::narrow(
                        ledger.handOut(u"SAP___", {"/d/shared", "/d/own" + std::to_string(t)}, false, {})));
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    const std::string captured = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(captured, "");
    std::set<std::string> all;
    for (const auto& ids : given) {
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), 2u * kTurns) << "every backup of /d/shared has an id of its own";
}

// Application-server backups and other file backups avoid one another whatever they save.
TEST_F(BackupIdLedgerTest, ApplicationServerBackupsTakeAMinuteEach) {
    BackupIdLedger ledger("");
    EXPECT_EQ(handOut(ledger, {"/as/one"}, true), id(10, 15));
    EXPECT_EQ(handOut(ledger, {"/as/two"}, true), id(10, 16));
    EXPECT_EQ(handOut(ledger, {"/d/plain"}), id(10, 17));
    EXPECT_EQ(handOut(ledger, {"/as/one"}), id(10, 18));
    EXPECT_EQ(handOut(ledger, {"/as/three"}, true), id(10, 19));
}

// The ids survive a restart; the file is private, and an entry stays for two hours after its
// hand-out (and while its minute lies ahead of the clock), then it is dropped.
TEST_F(BackupIdLedgerTest, IdsSurviveARestartAndLeaveTheRecordAfterTwoHours) {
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
        EXPECT_EQ(handOut(restarted, {"/as/admin.config"}, true), id(10, 19));
        EXPECT_EQ(handOut(restarted, {"/d/a blank\tand tab"}), id(10, 20));
    }
    at(12, 15, 0);
    BackupIdLedger later(state());
    EXPECT_EQ(handOut(later, {"/d/a blank\tand tab"}), id(12, 15));
    std::string text = kvztest::readFile(state());
    EXPECT_NE(text.find(id(10, 15)), std::string::npos) << text;
    EXPECT_NE(text.find(id(10, 20)), std::string::npos) << text;
    at(12, 15, 31);
    EXPECT_EQ(handOut(later, {"/d/new"}), id(12, 16));
    text = kvztest::readFile(state());
    for (int minute = 15; minute <= 20; ++minute)
        EXPECT_EQ(text.find(id(10, minute)), std::string::npos) << text;
    EXPECT_NE(text.find(id(12, 15)), std::string::npos) << text;
}

// The next id follows the greatest id of the prefix that the record or the storage servers hold,
// over the whole domain: the record (as left, removed, its folder lost, put back from an older
// copy, empty, damaged, in memory) × each server of the job (answering: nothing, older ids, newer
// ones, another prefix's, the format's last; down: not asked; refusing) × one service handing out
// twice or two services sharing the record. The store's SRV2 holds 10:20 (the last id the record
// gave, or a burst the older copy lost). A server that could not be asked gives no id whatever the
// record holds, and leaves the record as it was.
TEST_F(BackupIdLedgerTest, TheNextIdFollowsWhatTheRecordAndTheServersHold) {
    using kestel::StoredBackupIds;
    auto newest = [](const std::string& id) { return StoredBackupIds{kvz::widen(id), "", {}}; };
    const StoredBackupIds none;
    // SRV1 answered (10:18), SRV2 is down or refuses.
    const StoredBackupIds down{kvz::widen(id(10, 18)), "", {"SRV2"}};
    const StoredBackupIds twoDown{std::nullopt, "", {"SRV2", "SRV3"}};
    const StoredBackupIds refusing{
        kvz::widen(id(10, 18)), "server SRV2 refused the query of its ids: 2900.", {}};
    enum class Record { Kept, Removed, Lost, OlderCopy, Empty, Damaged, InMemory };
    struct Case {
        const char* name;
        Record record;
        StoredBackupIds stored;
        std::string first;  // the ids handed out, or empty for none
        std::string second;
        const char* reason;  // the reason when none is
        bool serverAtFault;
    };
    const char* const kDown = "server SRV2 of the job could not be asked for its ids (its check failed)";
    const char* const kRefused = "server SRV2 refused the query of its ids: 2900";
    const std::vector<Case> cases = {
        {"kept, reachable", Record::Kept, newest(id(10, 20)), id(10, 21), id(10, 22), "", false},
        {"kept, reachable, servers hold nothing", Record::Kept, none, id(10, 21), id(10, 22), "", false},
        {"kept, down", Record::Kept, down, "", "", kDown, true},
        {"kept, refusing", Record::Kept, refusing, "", "", kRefused, true},
        {"removed, reachable", Record::Removed, newest(id(10, 20)), id(10, 21), id(10, 22), "", false},
        {"removed, reachable, servers behind the clock", Record::Removed, newest(id(9, 40)), id(10, 15),
         id(10, 16), "", false},
        {"removed, reachable, servers hold another prefix's", Record::Removed, newest("SAQ___B403041120"),
         id(10, 15), id(10, 16), "", false},
        {"removed, down", Record::Removed, down, "", "", kDown, true},
        {"removed, two down", Record::Removed, twoDown, "", "",
         "servers SRV2, SRV3 of the job could not be asked for their ids (their checks failed)", true},
        {"removed, refusing", Record::Removed, refusing, "", "", kRefused, true},
        {"lost, reachable", Record::Lost, newest(id(10, 20)), id(10, 21), id(10, 22), "", false},
        {"lost, down", Record::Lost, down, "", "", kDown, true},
        {"lost, refusing", Record::Lost, refusing, "", "", kRefused, true},
        {"older copy, reachable", Record::OlderCopy, newest(id(10, 20)), id(10, 21), id(10, 22), "", false},
        {"older copy, down", Record::OlderCopy, down, "", "", kDown, true},
        {"older copy, refusing", Record::OlderCopy, refusing, "", "", kRefused, true},
        {"empty, reachable", Record::Empty, newest(id(10, 20)), id(10, 21), id(10, 22), "", false},
        {"empty, down", Record::Empty, down, "", "", kDown, true},
        {"damaged, reachable", Record::Damaged, newest(id(10, 20)), "", "", "is damaged; it is kept as it is",
         false},
        {"damaged, down", Record::Damaged, down, "", "", kDown, true},
        {"damaged, refusing", Record::Damaged, refusing, "", "", kRefused, true},
        {"in memory, reachable", Record::InMemory, newest(id(10, 20)), id(10, 21), id(10, 22), "", false},
        {"in memory, down", Record::InMemory, down, "", "", kDown, true},
        {"servers hold the format's last", Record::Removed, newest("SAP___FF12312359"), "", "",
         "cannot follow the storage servers' id SAP___FF12312359, after which the format of backup ids has "
         "none left",
         false},
    };
    for (const Case& c : cases) {
        for (const bool twoServices : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (twoServices ? ", two services" : ", one service"));
            std::filesystem::remove_all(dir_.path());
            if (c.record != Record::Lost) std::filesystem::create_directory(dir_.path());
            if (c.record == Record::Kept) kvztest::writeFile(state(), recordText(id(10, 20)));
            if (c.record == Record::OlderCopy) kvztest::writeFile(state(), recordText(id(10, 17)));
            if (c.record == Record::Empty) kvztest::writeFile(state(), "");
            if (c.record == Record::Damaged) kvztest::writeFile(state(), recordText(id(10, 20)) + "x");
            const bool existed = std::filesystem::exists(state());
            const std::string before = existed ? kvztest::readFile(state()) : "";
            const std::string path = c.record == Record::InMemory ? "" : state();
            BackupIdLedger one(path);
            BackupIdLedger other(path);
            BackupIdLedger& next = twoServices && !path.empty() ? other : one;
            if (c.first.empty()) {
                // Twice: a hand-out that gave no id leaves nothing that lets the next one give one.
                for (BackupIdLedger* ledger : {&one, &next}) {
                    try {
                        ADD_FAILURE() << "handed out " << handOut(*ledger, {"/d/a"}, false, c.stored);
                    } catch (const kestel::BackupIdRecordError& e) {
                        EXPECT_EQ(e.path(), path.empty() ? "in memory" : path);
                        EXPECT_EQ(e.reason().rfind(c.reason, 0), 0u) << e.reason();
                        EXPECT_NE(e.reason().back(), '.') << e.reason();  // the message ends it
                        EXPECT_EQ(e.serverAtFault(), c.serverAtFault);
                    }
                }
                // Its bytes stay; a missing one may have been made empty (when the record was read),
                // never when a server could not be asked (the record is not touched then).
                if (existed || std::filesystem::exists(state())) {
                    EXPECT_EQ(kvztest::readFile(state()), before);
                }
                if (c.serverAtFault) {
                    EXPECT_EQ(std::filesystem::exists(state()), existed);
                }
                continue;
            }
            EXPECT_EQ(handOut(one, {"/d/a"}, false, c.stored), c.first);
            EXPECT_EQ(handOut(next, {"/d/b"}, false, c.stored), c.second);
        }
    }
}

// A record put back from an older copy while a server of the job is down: the ids a burst stored
// on that server are not in it, so no id is given until the server answers; then the ids follow the
// burst. The same with a record that was left as it was: the two cannot be told apart.
TEST_F(BackupIdLedgerTest, AnOlderCopyOfTheRecordWaitsForEveryServerOfTheJob) {
    using kestel::StoredBackupIds;
    BackupIdLedger first(state());
    EXPECT_EQ(handOut(first, {"/d/f"}), id(10, 15));
    const std::string copy = kvztest::readFile(state());
    std::string burst;
    for (int i = 0; i < 4; ++i) burst = handOut(first, {"/d/f"}, false, StoredBackupIds{});
    EXPECT_EQ(burst, id(10, 19));
    kvztest::writeFile(state(), copy);
    const StoredBackupIds down{kvz::widen(id(10, 15)), "", {"SRV2"}};
    for (const bool restarted : {true, false}) {
        SCOPED_TRACE(restarted ? "a restarted service" : "the service that gave the burst");
        BackupIdLedger fresh(state());
        BackupIdLedger& ledger = restarted ? fresh : first;
        EXPECT_THROW(handOut(ledger, {"/d/f"}, false, down), kestel::BackupIdRecordError);
        EXPECT_EQ(kvztest::readFile(state()), copy);
    }
    BackupIdLedger restarted(state());
    EXPECT_EQ(handOut(restarted, {"/d/f"}, false, StoredBackupIds{kvz::widen(burst), "", {}}), id(10, 20));
    EXPECT_THROW(handOut(restarted, {"/d/f"}, false, down), kestel::BackupIdRecordError);
}

// Every way the record cannot be used: no id is handed out, by a record that has seen the file's
// earlier backup or by one that has not; the reason names what became of the record, which is
// left as it was; once it is mended, the ids go on in order from what it held.
TEST_F(BackupIdLedgerTest, ARecordThatCannotBeUsedHandsOutNoIdAndIsLeftAsItWas) {
    const std::string good = "kestel backup ids 1\n" +
                             std::to_string(kvztest::utcSeconds(2026, 3, 4, 10, 15, 0)) +
                             " 0 16:" + id(10, 15) + " 1\n4:/d/a\n";
    const std::string aside = dir_.file("aside");
    std::optional<kvz::os::LockedFile> holder;
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::function<void(const std::string& before)> mendIt;  // given the bytes before the break
        const char* reason;
        bool sameBytes;  // the state file's bytes are still there, unchanged
    };
    auto damage = [&](const std::string& bytes) {
        return [&, bytes] { kvztest::writeFile(state(), bytes); };
    };
    auto putBack = [&](const std::string& before) { kvztest::writeFile(state(), before); };
    auto moveBack = [&](const std::string&) {
        std::filesystem::remove(state());
        std::filesystem::rename(aside, state());
    };
    const std::vector<Case> cases = {
        {"a folder in its place",
         [&] {
             std::filesystem::rename(state(), aside);
             std::filesystem::create_directory(state());
         },
         moveBack, "is a folder", false},
        {"a link to a copy",
         [&] {
             std::filesystem::rename(state(), aside);
             std::filesystem::create_symlink(aside, state());
         },
         moveBack, "is a symbolic link", false},
        {"a dangling link",
         [&] {
             std::filesystem::rename(state(), aside);
             std::filesystem::create_symlink(dir_.file("nowhere"), state());
         },
         moveBack, "is a symbolic link", false},
        {"a pipe in its place",
         [&] {
             std::filesystem::rename(state(), aside);
             ASSERT_EQ(::mkfifo(state().c_str(), 0600), 0);
         },
         moveBack, "is not a regular file", false},
        {"its lock held too long", [&] { holder.emplace(kvz::os::LockedFile::open(state(), 0600, 1s)); },
         [&](const std::string&) { holder.reset(); }, "is locked by another process for longer than 10 s",
         true},
        {"other header", damage("kestel backup ids 2\n"), putBack, "is damaged", true},
        {"cut short", damage(good.substr(0, good.size() - 3)), putBack, "is damaged", true},
        {"long name length", damage(good.substr(0, good.size() - 6) + "99:/d/a\n"), putBack, "is damaged",
         true},
        {"bad kind", damage("kestel backup ids 1\n0 7 1:x 0\n"), putBack, "is damaged", true},
        {"binary", damage(std::string("\0\1\2\3", 4)), putBack, "is damaged", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state());
        kvztest::writeFile(state(), good);
        BackupIdLedger seen(state());  // a service that gave /d/a its id, and another one
        BackupIdLedger unseen(state());
        EXPECT_EQ(handOut(seen, {"/d/a"}), id(10, 16));
        const std::string before = kvztest::readFile(state());
        c.breakIt();
        const std::string broken =
            std::filesystem::is_regular_file(state()) ? kvztest::readFile(state()) : "";
        for (BackupIdLedger* ledger : {&unseen, &seen}) {
            try {
                const std::string given = handOut(*ledger, {"/d/a"});
                ADD_FAILURE() << "handed out " << given;
            } catch (const kestel::BackupIdRecordError& e) {
                EXPECT_EQ(e.path(), state());
                EXPECT_EQ(e.reason().rfind(c.reason, 0), 0u) << e.reason();
            }
        }
        if (c.sameBytes) {
            EXPECT_EQ(kvztest::readFile(state()), broken);
        }
        c.mendIt(before);
        EXPECT_EQ(kvztest::readFile(state()), before);
        EXPECT_EQ(handOut(unseen, {"/d/a"}), id(10, 17)) << kvztest::readFile(state());
        EXPECT_EQ(handOut(seen, {"/d/a"}), id(10, 18));
    }
}

// A writer killed between writing the record's temporary file and its rename leaves the
// temporary: the next hand-out removes it, and only regular files named as the record's
// temporaries; an operator's copies of the record (kept while mending it) stay.
TEST_F(BackupIdLedgerTest, TemporariesAKilledWriterLeftAreRemovedByTheNextHandOut) {
    const std::vector<std::string> left = {"kestel-backup-ids.kvz-tmp-Ab12Cd",
                                           "kestel-backup-ids.kvz-tmp-zzzzzz"};
    const std::vector<std::string> kept = {
        "kestel-backup-ids.backup",        "kestel-backup-ids.broken",          "kestel-backup-ids.Ab12Cd",
        "kestel-backup-ids.kvz-tmp-Ab12C", "kestel-backup-ids.kvz-tmp-Ab12Cd7", "other.kvz-tmp-Ab12Cd"};
    for (const std::string& name : left) kvztest::writeFile(dir_.file(name), "kestel backup ids 1\n12");
    for (const std::string& name : kept) kvztest::writeFile(dir_.file(name), "kept");
    std::filesystem::create_directory(dir_.file("kestel-backup-ids.kvz-tmp-Folder"));
    std::filesystem::create_symlink(dir_.file("other.kvz-tmp-Ab12Cd"),
                                    dir_.file("kestel-backup-ids.kvz-tmp-LinkIt"));
    BackupIdLedger ledger(state());
    EXPECT_EQ(handOut(ledger, {"/d/a"}), id(10, 15));
    for (const std::string& name : left) EXPECT_FALSE(std::filesystem::exists(dir_.file(name))) << name;
    for (const std::string& name : kept) EXPECT_EQ(kvztest::readFile(dir_.file(name)), "kept") << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir_.file("kestel-backup-ids.kvz-tmp-Folder")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("kestel-backup-ids.kvz-tmp-LinkIt")));
    EXPECT_EQ(handOut(ledger, {"/d/a"}), id(10, 16));
}

// The end of the id format (year field FF, 2101): an id is handed out only while one of the format
// sorts after every id of the prefix the record holds; else no id, and the reason says why. The
// record's entries are left as they were.
TEST_F(BackupIdLedgerTest, AtTheEndOfTheIdFormatNoIdIsHandedOut) {
    struct Case {
        const char* name;
        const char* held;  // the id the record holds, for another file
        std::time_t now;
        const char* expected;  // the id handed out, or nullptr for none
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"the minute before the last", "TST___FF12312358", kvztest::utcSeconds(2026, 3, 4, 10, 15, 0),
         "TST___FF12312359", nullptr},
        {"the last minute", "TST___FF12312359", kvztest::utcSeconds(2026, 3, 4, 10, 15, 0), nullptr,
         "holds the id TST___FF12312359, after which the format of backup ids has none left"},
        {"the clock at the last minute", "TST___FF12312359", kvztest::utcSeconds(2101, 12, 31, 23, 59, 10),
         nullptr, "holds the id TST___FF12312359"},
        {"an id beyond the format", "TST___10001010000", kvztest::utcSeconds(2026, 3, 4, 10, 15, 0),
         "TST___B403041015", nullptr},
        {"a stamp no id sorts after", "TST___ZZ", kvztest::utcSeconds(2026, 3, 4, 10, 15, 0), nullptr,
         "holds the id TST___ZZ"},
        {"the clock beyond the format", "", kvztest::utcSeconds(2102, 1, 1, 0, 0, 0), nullptr,
         "cannot give the id of TST___10001010000: it is beyond the format of backup ids"},
        {"another prefix at the end", "SAP___FF12312359", kvztest::utcSeconds(2026, 3, 4, 10, 15, 0),
         "TST___B403041015", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock_.setWall(std::chrono::system_clock::from_time_t(c.now));
        std::filesystem::remove_all(state());
        const std::string held = c.held;
        const std::string before =
            held.empty()
                ? std::string()
                : "kestel backup ids 1\n" + std::to_string(kvztest::utcSeconds(2026, 3, 4, 10, 0, 0)) +
                      " 0 " + std::to_string(held.size()) + ":" + held + " 1\n4:/d/o\n";
        kvztest::writeFile(state(), before);
        BackupIdLedger ledger(state());
        try {
            const std::string given = kvz::narrow(ledger.handOut(u"TST___", {"/d/a"}, false, {}));
            ASSERT_NE(c.expected, nullptr) << "handed out " << given;
            EXPECT_EQ(given, c.expected);
            EXPECT_EQ(given.size(), 16u);
        } catch (const kestel::BackupIdRecordError& e) {
            ASSERT_EQ(c.expected, nullptr) << e.what();
            EXPECT_EQ(e.path(), state());
            EXPECT_EQ(e.reason().rfind(c.reason, 0), 0u) << e.reason();
            EXPECT_EQ(kvztest::readFile(state()), before);
        }
    }
}

}  // namespace
