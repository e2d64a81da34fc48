// The restore sessions' rule without a store: the start's choice for every record it may find, the
// record's owner bytes, the kept-out text, and the places of whole restores on threads and in child
// processes (living, ended, killed) on a real state file.
#include "dbvendor/qx4-restore-sessions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fast-clock.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

using namespace kvzvendor;

namespace {

const std::string kT = "20261216120000";
const std::string kU = "20261216130000";
const std::string kInitial("\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16);

RestoreOwner owner(const std::string& ts, uint32_t sessions, uint32_t flags = 0) {
    return RestoreOwner{sessions, flags, ts, ""};
}

TEST(RestoreChoiceTable, TheRecordFoundDecidesEveryStart) {
    using C = RestoreChoice;
    struct Row {
        const char* what;
        RestoreSessionFlags found;
        RestoreOwner owner;
        RestoreKey key;
        int32_t open;
        C choice;
        bool silent = false;  // no session event of the record for kRestoreSilence
    };
    const RestoreOwner none{};
    const RestoreOwner failed2 = owner(kT, 2, kRestoreFailed);
    const Row rows[] = {
        {"no restore", {0, 1, 0, 0}, none, {kT, 2}, 0, C::Begin},
        {"raised without an owner (16 bytes)", {2, 1, 1, 0}, none, {kT, 2}, 0, C::TakeOver},
        {"damaged: counter above sequence", {1, 1, 2, 0}, owner(kT, 2), {kT, 2}, 0, C::TakeOver},
        {"damaged: negative", {-1, 1, 0, 0}, owner(kT, 2), {kT, 2}, 0, C::TakeOver},
        {"all of its sessions ended", {2, 1, 2, 0}, owner(kT, 2), {kT, 2}, 0, C::TakeOver},
        {"the file cannot be looked at", {1, 1, 0, 0}, owner(kT, 2), {kT, 2}, -1, C::TakeOver},
        {"in progress, same image and count", {1, 1, 0, 0}, owner(kT, 2), {kT, 2}, 1, C::Join},
        {"in progress, fewer sessions", {1, 1, 0, 0}, owner(kT, 2), {kT, 1}, 1, C::KeepOut},
        {"in progress, more sessions", {1, 1, 0, 0}, owner(kT, 2), {kT, 3}, 1, C::KeepOut},
        {"in progress, another image", {1, 1, 0, 0}, owner(kT, 2), {kU, 2}, 1, C::KeepOut},
        {"in progress, another image, silent", {1, 1, 0, 0}, owner(kT, 2), {kU, 2}, 1, C::KeepOut, true},
        {"all started, all open", {2, 1, 0, 0}, owner(kT, 2), {kT, 2}, 2, C::KeepOut},
        {"all started, one ended, one open", {2, 1, 1, 0}, owner(kT, 2), {kT, 2}, 1, C::KeepOut},
        {"one after another: the next of it", {1, 1, 1, 0}, owner(kT, 2), {kT, 2}, 0, C::Join},
        {"one after another: the next of it, silent", {1, 1, 1, 0}, owner(kT, 2), {kT, 2}, 0, C::Join, true},
        {"ended sessions, its others may come", {1, 1, 1, 0}, owner(kT, 2), {kT, 1}, 0, C::Wait},
        {"ended sessions, another image", {1, 1, 1, 0}, owner(kT, 3), {kU, 3}, 0, C::Wait},
        {"ended sessions, silent", {1, 1, 1, 0}, owner(kT, 2), {kT, 1}, 0, C::Retire, true},
        {"failed, none open, another count", {1, 1, 1, 0}, failed2, {kT, 1}, 0, C::TakeOver},
        {"failed, none open, another image", {1, 1, 1, 0}, failed2, {kU, 2}, 0, C::TakeOver},
        {"failed, none open, a sibling", {1, 1, 1, 0}, failed2, {kT, 2}, 0, C::Join},
        {"failed, one open, another count",
         {2, 1, 1, 0},
         owner(kT, 3, kRestoreFailed),
         {kT, 1},
         1,
         C::KeepOut},
        {"begun on kept-out places, all started", {2, 1, 1, 0}, owner(kT, 2, 3), {kT, 2}, 1, C::KeepOut},
        {"its only session died", {1, 1, 0, 0}, owner(kT, 2), {kT, 2}, 0, C::TakeOver},
        {"all its sessions died", {2, 1, 0, 0}, owner(kT, 3), {kT, 3}, 0, C::TakeOver},
        {"one died, one open, a sibling", {2, 1, 0, 0}, owner(kT, 3), {kT, 3}, 1, C::Join},
        {"one died, one open, another count", {2, 1, 0, 0}, owner(kT, 3), {kT, 1}, 1, C::TakeOver},
        {"one died, one open, all started", {2, 1, 0, 0}, owner(kT, 2), {kT, 2}, 1, C::TakeOver},
    };
    for (const Row& row : rows)
        EXPECT_EQ(static_cast<int>(ChooseRestoreStart(row.found, row.owner, row.key, row.open, row.silent)),
                  static_cast<int>(row.choice))
            << row.what;
}

// The lasting bytes: the event time and the marks, little-endian behind the owner; nothing to keep
// writes nothing, and what is no lasting bytes reads as none.
TEST(RestoreLastingBytes, TheMarksFollowTheOwnerAndReadBack) {
    RestoreLasting lasting;
    EXPECT_EQ(EncodeRestoreLasting(lasting, false), "");
    lasting.eventMs = 0x0102030405060708;
    lasting.marks.push_back(KeptOutMark{kU, 3, 2, 0x1112131415161718});
    const std::string bytes = EncodeRestoreLasting(lasting, false);
    ASSERT_EQ(bytes.size(), kLastingMarksAt + kMarkBytes);
    EXPECT_EQ(bytes.substr(0, 8), std::string("KVZL\1\0\0\0", 8));
    EXPECT_EQ(bytes.substr(8, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(bytes.substr(16, 8), std::string("\3\0\0\0\2\0\0\0", 8));
    EXPECT_EQ(bytes.substr(24, 8), std::string("\x18\x17\x16\x15\x14\x13\x12\x11", 8));
    EXPECT_EQ(bytes.substr(32), kU + std::string(kOwnerStampBytes - kU.size(), '\0'));
    const RestoreLasting back = DecodeRestoreLasting(bytes);
    EXPECT_EQ(back.eventMs, lasting.eventMs);
    ASSERT_EQ(back.marks.size(), 1u);
    EXPECT_EQ(back.marks[0].timestamp, kU);
    EXPECT_EQ(back.marks[0].sessions, 3u);
    EXPECT_EQ(back.marks[0].places, 2u);
    EXPECT_EQ(back.marks[0].raisedMs, 0x1112131415161718);
    EXPECT_EQ(EncodeRestoreLasting(RestoreLasting{5, {}}, true).size(), kLastingMarksAt);
    for (const std::string& other :
         {std::string(), std::string(40, '\0'), bytes.substr(0, 12), std::string("KVZX") + bytes.substr(4)})
        EXPECT_TRUE(DecodeRestoreLasting(other).marks.empty());
    // A mark cut short is not read; the ones before it are.
    EXPECT_TRUE(DecodeRestoreLasting(bytes.substr(0, bytes.size() - 1)).marks.empty());

    // Behind the owner in the file, kept by a write without an owner, and by one with no restore.
    kvztest::TempDir dir("kvz-lasting");
    const std::string path = dir.file(".kvzqx4_res.inst.SAMPLE");
    const RestoreSessionFlags record{1, 1, 0, 0};
    RestoreOwner o = owner(kT, 2);
    o.lasting = bytes;
    ASSERT_EQ(WriteRestoreState(&record, path, &o), 0);
    EXPECT_EQ(kvztest::readFile(path).substr(kOwnedRecordBytes), bytes);
    ASSERT_EQ(WriteRestoreState(&record, path), 0);
    RestoreOwner read;
    EXPECT_TRUE(DecodeRestoreOwner(kvztest::readFile(path), read));
    EXPECT_EQ(read.lasting, bytes);
    const RestoreOwner marksOnly{0, 0, "", bytes};
    ASSERT_EQ(WriteRestoreState(&kInitialRestoreState, path, &marksOnly), 0);
    EXPECT_EQ(kvztest::readFile(path).size(), kOwnedRecordBytes + bytes.size());
    EXPECT_FALSE(DecodeRestoreOwner(kvztest::readFile(path), read)) << "no restore in the record";
    EXPECT_EQ(read.lasting, bytes);
}

TEST(RestoreOwnerBytes, TheOwnerFollowsTheSixteenBytesAndAResetDropsIt) {
    kvztest::TempDir dir("kvz-owner");
    const std::string path = dir.file(".kvzqx4_res.inst.SAMPLE");
    const RestoreSessionFlags raisedRecord{2, 1, 1, 0};
    const RestoreOwner o = owner(kT, 3, kRestoreFailed);
    ASSERT_EQ(WriteRestoreState(&raisedRecord, path, &o), 0);
    const std::string bytes = kvztest::readFile(path);
    ASSERT_EQ(bytes.size(), kOwnedRecordBytes);
    EXPECT_EQ(bytes.substr(0, 16), std::string("\2\0\0\0\1\0\0\0\1\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(bytes.substr(kOwnerMagicAt, 4), "KVZR");
    EXPECT_EQ(bytes.substr(kOwnerSessionsAt, 4), std::string("\3\0\0\0", 4));
    EXPECT_EQ(bytes.substr(kOwnerFlagsAt, 4), std::string("\1\0\0\0", 4));
    EXPECT_EQ(bytes.substr(kOwnerStampAt, kT.size()), kT);
    EXPECT_EQ(bytes.substr(kOwnerStampAt + kT.size()), std::string(kOwnerStampBytes - kT.size(), '\0'));

    // Taking the guard and a write without an owner keep it.
    RestoreSessionFlags r{};
    RestoreOwner read;
    ASSERT_EQ(LockRestoreState(&r, path, nullptr, &read), 0);
    EXPECT_EQ(r.guard, 1);
    EXPECT_EQ(read.sessions, 3u);
    EXPECT_EQ(read.flags, kRestoreFailed);
    EXPECT_EQ(read.timestamp, kT);
    r.guard = 0;
    ASSERT_EQ(WriteRestoreState(&r, path), 0);
    EXPECT_EQ(kvztest::readFile(path), bytes);

    // A stamp longer than its field is kept cut to it.
    const RestoreOwner longer = owner(std::string(80, '9'), 1);
    ASSERT_EQ(WriteRestoreState(&raisedRecord, path, &longer), 0);
    RestoreOwner cut;
    EXPECT_TRUE(DecodeRestoreOwner(kvztest::readFile(path), cut));
    EXPECT_EQ(cut.timestamp, std::string(kOwnerStampBytes, '9'));

    // Put back: the 16 bytes of the initial record, no owner.
    const RestoreOwner noOwner{};
    ASSERT_EQ(WriteRestoreState(&kInitialRestoreState, path, &noOwner), 0);
    EXPECT_EQ(kvztest::readFile(path), kInitial);
    EXPECT_FALSE(DecodeRestoreOwner(kvztest::readFile(path), cut));
}

TEST(RestoreKeptOutText, SaysWhetherARestoreRunsOrTheRecordWaitsWithinTheDescription) {
    struct Row {
        bool running;
        int64_t left;
        std::string text;
    };
    const Row rows[] = {
        {true, 0, "a restore runs: retry at end"},
        {true, 300, "a restore runs: retry at end"},
        {false, 600, "restore waits: retry in 600s"},
        {false, 1, "restore waits: retry in 1s"},
    };
    for (const Row& row : rows) {
        const std::string text = KeptOutText(row.running, row.left, kKeptOutRoom);
        EXPECT_EQ(text, row.text);
        EXPECT_LE(text.size(), 29u);
        EXPECT_EQ(text.find(".kvzqx4_res"), std::string::npos) << "only an unusable file is named";
    }
    EXPECT_EQ(kKeptOutRoom, 29u);
    EXPECT_EQ(KeptOutText(true, 0, 9), "a restore");
}

// Whole restores through their places on one real state file: the sessions of each restore in
// `restores` start on threads (or in turn), end with commit or abort; the test counts the active
// sessions of each restore. Time stands still unless a test moves it.
class RestorePlaces : public ::testing::Test {
  protected:
    void SetUp() override { restoreFlags() = RestoreSessionFlags{0, 0, 0, 0}; }
    std::string record() const { return kvztest::readFile(path_); }
    // A session of `key` opened here; whether it delivers.
    bool opens(RestoreSessionCount& s, const RestoreKey& key) {
        bool active = false;
        std::string why;
        EXPECT_EQ(s.open(path_, key, "test", active, why), 0) << why;
        return active;
    }
    // A session of `key` opened here joins the restore in progress, and ends.
    void joinsAndEnds(const RestoreKey& key) {
        RestoreSessionCount s;
        bool active = true;
        std::string why;
        ASSERT_EQ(s.open(path_, key, "test", active, why), 0) << why;
        EXPECT_FALSE(active);
        s.end();
    }
    // A session of `key` kept out while a restore of 1 session runs here, which then ends.
    void keptOutBesideARestoreOfOne(const RestoreKey& key) {
        RestoreSessionCount running;
        EXPECT_TRUE(opens(running, {kT, 1}));
        EXPECT_EQ(keptOut(key), "a restore runs: retry at end");
        running.end();
    }
    // A session of `key` opened here is kept out; the text for the database.
    std::string keptOut(const RestoreKey& key) {
        RestoreSessionCount s;
        bool active = false;
        std::string why;
        EXPECT_EQ(s.open(path_, key, "test", active, why), kRestoreKeptOut);
        return why;
    }
    // One restore of `n` sessions, one after another; the failed start at `failAt` (0: none).
    int inTurn(const RestoreKey& key, int failAt = 0, const std::string& path = "") {
        int actives = 0;
        for (int i = 1; i <= static_cast<int>(key.sessions); ++i) {
            if (i == failAt) {
                RestoreSessionCount::failedStart(path.empty() ? path_ : path, key, "test");
                continue;
            }
            RestoreSessionCount s;
            bool active = false;
            std::string why;
            EXPECT_EQ(s.open(path.empty() ? path_ : path, key, "test", active, why), 0) << i << " " << why;
            actives += active ? 1 : 0;
            s.end(i % 2 == 0);
        }
        return actives;
    }
    // Restores on threads, all their sessions started before any ends; the kept-out starts of each
    // restore and its active sessions.
    struct Outcome {
        int actives = 0, keptOut = 0;
    };
    std::vector<Outcome> atOnce(const std::vector<RestoreKey>& restores, int failAt = 0) {
        std::vector<Outcome> outcome(restores.size());
        int total = 0;
        for (const RestoreKey& k : restores) total += static_cast<int>(k.sessions);
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (size_t r = 0; r < restores.size(); ++r)
            for (int i = 1; i <= static_cast<int>(restores[r].sessions); ++i)
                threads.emplace_back([&, r, i] {
                    RestoreSessionCount s;
                    bool active = false;
                    std::string why;
                    int code = 0;
                    if (i == failAt)
                        RestoreSessionCount::failedStart(path_, restores[r], "test");
                    else
                        code = s.open(path_, restores[r], "test", active, why);
                    ++started;
                    kvztest::waitUntil([&] { return started.load() == total; });
                    static std::mutex m;
                    std::lock_guard lock(m);
                    outcome[r].actives += code == 0 && active ? 1 : 0;
                    outcome[r].keptOut += code == kRestoreKeptOut ? 1 : 0;
                    s.end(i == 2);
                });
        for (auto& t : threads) t.join();
        return outcome;
    }
    // The next restores start clean: 1 session and `n`, here (`left`: the record is not put back
    // but taken over by the next start).
    void nextStartsClean(uint32_t n, bool left = false) {
        if (!left) {
            EXPECT_EQ(record(), kInitial);
        }
        EXPECT_EQ(inTurn({kT, 1}), 1);
        EXPECT_EQ(inTurn({kT, n}), 1);
        EXPECT_EQ(record(), kInitial);
    }
    // A child process that takes a place of `key` and then ends it and exits (`end`) or holds it
    // until it is killed.
    pid_t child(const RestoreKey& key, bool end, bool abort = false) {
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            RestoreSessionCount s;
            bool active = false;
            std::string why;
            const int code = s.open(path_, key, "child", active, why);
            if (end) s.end(abort);
            const char c = code == 0 ? (active ? 'a' : 'j') : 'k';
            if (::write(ready[1], &c, 1) != 1) ::_exit(3);
            if (end) ::_exit(0);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        if (pid < 0 || ::read(ready[0], &c, 1) != 1) c = 0;
        ::close(ready[0]);
        lastChild_ = c;
        return pid;
    }
    static void kill(pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    // One restore of 1 session and one of `n` in child processes, one after another: each delivers once.
    void nextStartsCleanThere(uint32_t n) {
        for (uint32_t sessions : {1u, n})
            for (uint32_t i = 1; i <= sessions; ++i) {
                const pid_t p = child({kT, sessions}, true);
                ASSERT_GT(p, 0);
                ::waitpid(p, nullptr, 0);
                EXPECT_EQ(lastChild_, i == 1 ? 'a' : 'j') << sessions << " sessions, session " << i;
            }
        EXPECT_EQ(record(), kInitial);
    }

    kvz::FastClock clock_;
    kvz::ScopedClock scopedClock_{clock_};
    kvztest::TempDir dir_{"kvz-places"};
    std::string path_ = dir_.file(".kvzqx4_res.inst.SAMPLE");
    char lastChild_ = 0;
};

TEST_F(RestorePlaces, OneToFourSessionsInEveryOrderDeliverOnceAndLeaveTheRecordClean) {
    for (uint32_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE("sessions " + std::to_string(n));
        const RestoreKey key{kT, n};
        {
            SCOPED_TRACE("at once on threads, ends commit and abort");
            const auto o = atOnce({key});
            EXPECT_EQ(o[0].actives, 1);
            EXPECT_EQ(o[0].keptOut, 0);
            nextStartsClean(n);
        }
        {
            SCOPED_TRACE("one after another");
            EXPECT_EQ(inTurn(key), 1);
            nextStartsClean(n);
        }
        for (int failAt = 1; failAt <= static_cast<int>(n); ++failAt) {
            SCOPED_TRACE("failed start of session " + std::to_string(failAt));
            EXPECT_EQ(inTurn(key, failAt), failAt == 1 ? 0 : 1) << "one after another";
            nextStartsClean(n);
            const auto o = atOnce({key}, failAt);
            EXPECT_LE(o[0].actives, 1) << "at once";
            EXPECT_EQ(o[0].keptOut, 0);
            nextStartsClean(n);
        }
    }
}

// The orders: the failed start of session 1 of two leaves a record that a restore of
// another count takes over; a restore of fewer sessions never joins one of more.
TEST_F(RestorePlaces, AFailedRestoreAndARestoreOfAnotherCountLeaveNoRecordBehind) {
    RestoreSessionCount::failedStart(path_, {kT, 2}, "test");
    EXPECT_NE(record(), kInitial) << "its second session may still come";
    nextStartsClean(2, true);

    // A 2-session restore beside a 1-session restore of the same image: the one that came second is
    // kept out, the other delivers once.
    RestoreSessionCount two;
    bool active = false;
    std::string why;
    ASSERT_EQ(two.open(path_, {kT, 2}, "test", active, why), 0) << why;
    EXPECT_TRUE(active);
    RestoreSessionCount one;
    EXPECT_EQ(one.open(path_, {kT, 1}, "test", active, why), kRestoreKeptOut);
    RestoreSessionCount second;
    ASSERT_EQ(second.open(path_, {kT, 2}, "test", active, why), 0) << why;
    EXPECT_FALSE(active);
    one.end();
    second.end();
    two.end();
    nextStartsClean(2);
}

TEST_F(RestorePlaces, TwoRestoresOfOneDatabaseAtOnceEachDeliverAtMostOnceAndEndClean) {
    struct Row {
        const char* what;
        std::vector<RestoreKey> restores;
    };
    const Row rows[] = {
        {"one image, equal counts", {{kT, 2}, {kT, 2}}}, {"one image, 2 and 1", {{kT, 2}, {kT, 1}}},
        {"one image, 3 and 2", {{kT, 3}, {kT, 2}}},      {"two images, equal counts", {{kT, 2}, {kU, 2}}},
        {"two images, 1 and 4", {{kT, 1}, {kU, 4}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (int round = 0; round < 5; ++round) {
            const auto o = atOnce(row.restores);
            int actives = 0;
            for (const Outcome& r : o) {
                EXPECT_LE(r.actives, 1);
                actives += r.actives;
            }
            EXPECT_GE(actives, 1);
            nextStartsClean(2);
        }
    }
    {
        SCOPED_TRACE("ordered: 1 of A, 1 of B, 2 of A, 2 of B");
        std::vector<RestoreSessionCount> s(4);
        bool active[4] = {};
        int codes[4] = {};
        std::string why;
        for (int i : {0, 2, 1, 3})
            codes[i] = s[static_cast<size_t>(i)].open(path_, {kT, 2}, "test", active[i], why);
        EXPECT_TRUE(codes[0] == 0 && active[0]);
        EXPECT_LE((codes[2] == 0 && active[2]) + (codes[3] == 0 && active[3]), 1);
        for (auto& p : s) p.end();
        nextStartsClean(2);
    }
}

TEST_F(RestorePlaces, TwoDatabasesAndTwoInstancesKeepRecordsOfTheirOwn) {
    const std::string other = dir_.file(".kvzqx4_res.inst.OTHER");
    const std::string instance = dir_.file(".kvzqx4_res.inst2.SAMPLE");
    RestoreSessionCount a, b, c;
    bool active = false;
    std::string why;
    ASSERT_EQ(a.open(path_, {kT, 1}, "test", active, why), 0);
    EXPECT_TRUE(active);
    ASSERT_EQ(b.open(other, {kT, 1}, "test", active, why), 0);
    EXPECT_TRUE(active);
    ASSERT_EQ(c.open(instance, {kU, 1}, "test", active, why), 0);
    EXPECT_TRUE(active);
    a.end();
    b.end();
    c.end();
    EXPECT_EQ(kvztest::readFile(other), kInitial);
    nextStartsClean(2);
    EXPECT_EQ(inTurn({kT, 3}, 0, instance), 1);
    EXPECT_EQ(kvztest::readFile(instance), kInitial);
}

// Sessions in child processes: one that ended lets its sibling here join; one killed in its lock
// lets the next restore begin, unless a sibling of it is still open; one that ended in a process
// gone before its sibling started keeps another restore waiting until its sibling ends it.
TEST_F(RestorePlaces, SessionsOfOtherProcessesLivingEndedOrKilled) {
    const RestoreKey two{kT, 2};
    {
        SCOPED_TRACE("session 1 ended in a process gone; session 2 here");
        const pid_t p = child(two, true);
        ASSERT_GT(p, 0);
        ::waitpid(p, nullptr, 0);
        EXPECT_EQ(lastChild_, 'a');
        ASSERT_NO_FATAL_FAILURE(joinsAndEnds(two));
        nextStartsClean(2);
    }
    for (uint32_t n : {1u, 2u}) {
        SCOPED_TRACE("session 1 killed after its start; the next restore of " + std::to_string(n));
        const pid_t p = child(two, false);
        ASSERT_GT(p, 0);
        EXPECT_EQ(lastChild_, 'a');
        kill(p);
        EXPECT_EQ(inTurn({kT, n}), 1);
        nextStartsClean(2);
    }
    {
        SCOPED_TRACE("session 1 killed, session 2 living in another process: session 3 here joins");
        const RestoreKey three{kT, 3};
        const pid_t p1 = child(three, false);
        const pid_t p2 = child(three, false);
        ASSERT_GT(p1, 0);
        ASSERT_GT(p2, 0);
        EXPECT_EQ(lastChild_, 'j');
        kill(p1);
        ASSERT_NO_FATAL_FAILURE(joinsAndEnds(three));
        kill(p2);
        nextStartsClean(3, true);
    }
    {
        SCOPED_TRACE("two restores at once in two processes, of 2 and 1 sessions");
        const pid_t p = child(two, false);
        ASSERT_GT(p, 0);
        EXPECT_EQ(keptOut({kT, 1}), "a restore runs: retry at end");
        kill(p);
        nextStartsClean(2, true);
    }
    {
        SCOPED_TRACE("undecidable: session 1 ended, its process gone before session 2 started");
        const pid_t p = child(two, true);
        ASSERT_GT(p, 0);
        ::waitpid(p, nullptr, 0);
        EXPECT_EQ(keptOut({kT, 1}), "restore waits: retry in 600s");
        ASSERT_NO_FATAL_FAILURE(joinsAndEnds(two));
        nextStartsClean(2);
    }
}

// A session kept out while a restore runs, its siblings started after that restore ended, here or
// in other processes, with commit or abort: they take the kept-out places (reading nothing) and
// end its restore; the next restores of 1 and N sessions, here and in other processes, deliver once.
TEST_F(RestorePlaces, AKeptOutSessionsSiblingsAfterTheRestoreThatKeptItOutEndItsRestore) {
    for (uint32_t n : {2u, 3u})
        for (bool abort : {false, true})
            for (bool there : {false, true}) {
                SCOPED_TRACE(std::to_string(n) + " sessions, " + (abort ? "abort" : "commit") +
                             (there ? ", siblings in other processes" : ", siblings here"));
                keptOutBesideARestoreOfOne({kT, n});
                EXPECT_EQ(record().substr(0, 16), kInitial);
                EXPECT_GT(record().size(), kOwnedRecordBytes) << "the kept-out start is remembered";
                for (uint32_t i = 2; i <= n; ++i) {
                    if (there) {
                        const pid_t p = child({kT, n}, true, abort);
                        ASSERT_GT(p, 0);
                        ::waitpid(p, nullptr, 0);
                        EXPECT_EQ(lastChild_, 'j') << "sibling " << i;
                    } else {
                        RestoreSessionCount sibling;
                        EXPECT_FALSE(opens(sibling, {kT, n})) << "sibling " << i;
                        sibling.end(abort);
                    }
                }
                nextStartsClean(n);
                nextStartsCleanThere(n);
            }
}

// Two 2-session restores of two images of one database, ordered: 1 of A, 1 of B, 2 of A, then 2 of
// B while A runs or after it ended; ends commit or abort. A delivers once, B is kept out and
// leaves nothing behind.
TEST_F(RestorePlaces, TwoRestoresOfTwoImagesOrderedLeaveNothingBehind) {
    for (bool secondWhileRunning : {true, false})
        for (bool abort : {false, true}) {
            SCOPED_TRACE(std::string(secondWhileRunning ? "B's second while A runs" : "B's second after A") +
                         (abort ? ", abort" : ", commit"));
            RestoreSessionCount a1, a2;
            EXPECT_TRUE(opens(a1, {kT, 2}));
            EXPECT_EQ(keptOut({kU, 2}), "a restore runs: retry at end");
            EXPECT_FALSE(opens(a2, {kT, 2}));
            if (secondWhileRunning) {
                EXPECT_EQ(keptOut({kU, 2}), "a restore runs: retry at end");
            }
            a2.end(abort);
            a1.end(abort);
            if (!secondWhileRunning) {
                RestoreSessionCount b2;
                EXPECT_FALSE(opens(b2, {kU, 2}));
                b2.end(abort);
            }
            EXPECT_EQ(record(), kInitial);
            nextStartsClean(2);
            EXPECT_EQ(inTurn({kU, 1}), 1);
            EXPECT_EQ(inTurn({kU, 2}), 1);
            nextStartsCleanThere(2);
        }
}

// The advice followed: a restore kept out while another runs, started again once that one ended,
// delivers once (a kept-out restore of 2 whose second session was kept out too leaves no mark).
TEST_F(RestorePlaces, TheKeptOutRestoreStartedAgainAfterTheOneInProgressDeliversOnce) {
    for (uint32_t n : {1u, 2u}) {
        SCOPED_TRACE("the kept-out restore of " + std::to_string(n));
        {
            RestoreSessionCount a1, a2;
            EXPECT_TRUE(opens(a1, {kT, 2}));
            EXPECT_FALSE(opens(a2, {kT, 2}));
            for (uint32_t i = 1; i <= n; ++i) EXPECT_EQ(keptOut({kU, n}), "a restore runs: retry at end");
            a1.end();
            a2.end();
        }
        EXPECT_EQ(record(), kInitial);
        EXPECT_EQ(inTurn({kU, n}), 1);
        const auto o = atOnce({{kU, n}});
        EXPECT_EQ(o[0].actives, 1);
        EXPECT_EQ(o[0].keptOut, 0);
        nextStartsClean(n);
        nextStartsCleanThere(n);
    }
}

// What cannot be told apart ends without an operator: a restore whose sessions ended in a process
// gone before its others started keeps other restores waiting for kRestoreSilence, then is retired
// (its late session reads nothing and ends it); a kept-out start whose siblings never come fails
// the next restore of its count once, or lapses after kRestoreSilence.
TEST_F(RestorePlaces, WhatTheRecordCannotTellApartEndsByItself) {
    {
        SCOPED_TRACE("a restore silent for the bound is retired");
        const pid_t p = child({kT, 2}, true);
        ASSERT_GT(p, 0);
        ::waitpid(p, nullptr, 0);
        EXPECT_EQ(keptOut({kT, 1}), "restore waits: retry in 600s");
        clock_.advance(kRestoreSilence - std::chrono::seconds(1));
        EXPECT_EQ(keptOut({kT, 1}), "restore waits: retry in 1s");
        clock_.advance(std::chrono::seconds(1));
        EXPECT_EQ(inTurn({kU, 1}), 1);
        EXPECT_EQ(record().substr(0, 16), kInitial);
        RestoreSessionCount late;
        EXPECT_FALSE(opens(late, {kT, 2})) << "its late session reads nothing";
        late.end();
        nextStartsClean(2);
    }
    {
        SCOPED_TRACE("a kept-out start whose siblings never come: the next restore fails once");
        keptOutBesideARestoreOfOne({kT, 2});
        const auto o = atOnce({{kT, 2}});
        EXPECT_EQ(o[0].actives, 0);
        EXPECT_EQ(o[0].keptOut, 1);
        nextStartsClean(2);
        nextStartsCleanThere(2);
    }
    {
        SCOPED_TRACE("a kept-out start whose siblings never come lapses after the bound");
        keptOutBesideARestoreOfOne({kT, 2});
        clock_.advance(kRestoreSilence);
        EXPECT_EQ(inTurn({kT, 2}), 1);
        EXPECT_EQ(record(), kInitial);
    }
}

}  // namespace
