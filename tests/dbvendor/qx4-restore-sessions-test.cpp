// The restore sessions' rule without a store: every cell of the start's table, what a record holds
// for every record it may find, the record's bytes, the kept-out text, and the places of whole
// restores on threads and in child processes (living, ended, killed) on a real state file.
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

TEST(RestoreChoiceTable, EveryCellOfTheRule) {
    using H = RecordHolds;
    using A = Arrival;
    using C = RestoreChoice;
    struct Row {
        H holds;
        A arrival;
        C choice;
    };
    const Row rows[] = {
        {H::NoRestore, A::Same, C::Begin},  {H::NoRestore, A::Other, C::Begin},
        {H::NoRestore, A::Twice, C::Begin}, {H::NoRestore, A::LoneEnd, C::Refuse},
        {H::Running, A::Same, C::Join},     {H::Running, A::Other, C::KeepOut},
        {H::Running, A::Twice, C::KeepOut}, {H::Running, A::LoneEnd, C::Refuse},
        {H::Delivered, A::Same, C::Join},   {H::Delivered, A::Other, C::Begin},
        {H::Delivered, A::Twice, C::Begin}, {H::Delivered, A::LoneEnd, C::Refuse},
        {H::Dead, A::Same, C::Join},        {H::Dead, A::Other, C::Begin},
        {H::Dead, A::Twice, C::Begin},      {H::Dead, A::LoneEnd, C::Refuse},
        {H::Waiting, A::Same, C::Join},     {H::Waiting, A::Other, C::Begin},
        {H::Waiting, A::Twice, C::Begin},   {H::Waiting, A::LoneEnd, C::Refuse},
    };
    EXPECT_EQ(std::size(rows), 20u) << "five records, four arrivals";
    for (const Row& row : rows)
        EXPECT_EQ(ChooseRestoreStart(row.holds, row.arrival), row.choice)
            << static_cast<int>(row.holds) << "/" << static_cast<int>(row.arrival);
}

// What a record holds, from its fields, its owner, its sessions' bytes and its live entries, and who
// a start is: every record the file may carry.
TEST(RestoreRecordView, EveryRecordReadsAsOneRowOfTheTable) {
    using H = RecordHolds;
    struct Row {
        const char* what;
        RestoreSessionFlags found;
        RestoreOwner owner;
        bool read;       // the sessions' bytes are this version's
        size_t entries;  // sessions started and not ended
        size_t live;
        H holds;
        Arrival same;  // a start of kT with the owner's count
    };
    const RestoreOwner none{};
    const RestoreOwner t2 = owner(kT, 2), t3 = owner(kT, 3);
    const RestoreOwner t2Failed = owner(kT, 2, kRestoreUndelivered),
                       t3Failed = owner(kT, 3, kRestoreUndelivered);
    const Row rows[] = {
        {"the initial record", {0, 1, 0, 0}, none, false, 0, 0, H::NoRestore, Arrival::Other},
        {"16 bytes, raised", {2, 1, 1, 0}, none, false, 0, 0, H::NoRestore, Arrival::Other},
        {"the previous version's", {1, 1, 0, 0}, t2, false, 0, 0, H::NoRestore, Arrival::Same},
        {"damaged: counter above sequence", {1, 1, 2, 0}, t2, true, 0, 0, H::NoRestore, Arrival::Same},
        {"damaged: entries and counters", {2, 1, 0, 0}, t2, true, 1, 1, H::NoRestore, Arrival::Twice},
        {"running, room", {1, 1, 0, 0}, t2, true, 1, 1, H::Running, Arrival::Same},
        {"running, a sibling dead", {2, 1, 0, 0}, t3, true, 2, 1, H::Running, Arrival::Same},
        {"running, all started", {2, 1, 0, 0}, t2, true, 2, 1, H::Running, Arrival::Twice},
        {"over: one ended, one dead", {2, 1, 1, 0}, t2, true, 1, 0, H::NoRestore, Arrival::Twice},
        {"over: all dead", {2, 1, 0, 0}, t2, true, 2, 0, H::NoRestore, Arrival::Twice},
        {"delivered, one after another", {1, 1, 1, 0}, t2, true, 0, 0, H::Delivered, Arrival::Same},
        {"dead: its only session", {1, 1, 0, 0}, t2, true, 1, 0, H::Dead, Arrival::Same},
        {"dead: one ended, one dead", {2, 1, 1, 0}, t3, true, 1, 0, H::Dead, Arrival::Same},
        {"waiting: its first start failed", {1, 1, 1, 0}, t2Failed, true, 0, 0, H::Waiting, Arrival::Same},
        {"waiting, and dead", {2, 1, 1, 0}, t3Failed, true, 1, 0, H::Dead, Arrival::Same},
    };
    for (const Row& row : rows) {
        RestoreSessions sessions;
        sessions.id = 7;
        for (size_t i = 0; i < row.entries; ++i)
            sessions.entries.push_back(RestoreEntry{uint32_t(i + 1), 1, 1});
        const RecordView view = ViewRestoreRecord(row.found, row.owner, row.read, sessions, row.live);
        EXPECT_EQ(view.holds, row.holds) << row.what;
        if (row.holds == H::NoRestore) continue;
        EXPECT_EQ(ArrivalOf(view, row.owner, {kT, row.owner.sessions}), row.same) << row.what;
        EXPECT_EQ(ArrivalOf(view, row.owner, {kU, row.owner.sessions}), Arrival::Other) << row.what;
        EXPECT_EQ(ArrivalOf(view, row.owner, {kT, row.owner.sessions + 1}), Arrival::Other) << row.what;
    }
}

// The sessions' bytes: little-endian behind the owner, read back; what is none reads as none.
TEST(RestoreSessionsBytes, TheEntriesFollowTheOwnerAndReadBack) {
    RestoreSessions s;
    s.id = 0x0102030405060708;
    s.bootId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    s.keptOut = RestoreKey{kU, 3};
    s.keptOutStarts = 2;
    s.entries.push_back(RestoreEntry{2, 0x2122, 0x3132333435363738});
    const std::string bytes = EncodeRestoreSessions(s);
    ASSERT_EQ(bytes.size(), kSessionEntriesAt + kSessionEntryBytes);
    EXPECT_EQ(bytes.substr(0, 8), std::string("KVZP\1\0\0\0", 8));
    EXPECT_EQ(bytes.substr(8, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(bytes.substr(16, 8), std::string(8, '\0'));
    EXPECT_EQ(bytes.substr(24, kBootIdBytes), s.bootId + std::string(kBootIdBytes - s.bootId.size(), '\0'));
    EXPECT_EQ(bytes.substr(64, 8), std::string("\3\0\0\0\2\0\0\0", 8));
    EXPECT_EQ(bytes.substr(72, kU.size()), kU);
    EXPECT_EQ(bytes.substr(kSessionEntriesAt),
              std::string("\2\0\0\0\x22\x21\0\0\x38\x37\x36\x35\x34\x33\x32\x31", 16));
    RestoreSessions back;
    ASSERT_TRUE(DecodeRestoreSessions(bytes, back));
    EXPECT_EQ(back.id, s.id);
    EXPECT_EQ(back.bootId, s.bootId);
    EXPECT_EQ(back.keptOut.timestamp, kU);
    EXPECT_EQ(back.keptOut.sessions, 3u);
    EXPECT_EQ(back.keptOutStarts, 2u);
    ASSERT_EQ(back.entries.size(), 1u);
    EXPECT_EQ(back.entries[0].number, 2u);
    EXPECT_EQ(back.entries[0].pid, 0x2122u);
    EXPECT_EQ(back.entries[0].startTicks, 0x3132333435363738u);
    // The previous version's bytes ("KVZL"), bytes cut short, and a count beyond the file are none.
    std::string tooMany = bytes;
    tooMany[4] = '\x7f';
    for (const std::string& other : {std::string(), std::string(40, '\0'), bytes.substr(0, bytes.size() - 1),
                                     std::string("KVZL") + bytes.substr(4), tooMany})
        EXPECT_FALSE(DecodeRestoreSessions(other, back));
}

TEST(RestoreOwnerBytes, TheOwnerFollowsTheSixteenBytesAndAResetDropsIt) {
    kvztest::TempDir dir("kvz-owner");
    const std::string path = dir.file(".kvzqx4_res.inst.SAMPLE");
    const RestoreSessionFlags raisedRecord{2, 1, 1, 0};
    const RestoreOwner o = owner(kT, 3, kRestoreUndelivered);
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
    EXPECT_EQ(read.flags, kRestoreUndelivered);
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

TEST(RestoreKeptOutText, SaysARestoreRunsWithinTheDescription) {
    EXPECT_EQ(KeptOutText(kKeptOutRoom), "a restore runs: retry at end");
    EXPECT_EQ(kKeptOutRoom, 29u);
    EXPECT_EQ(KeptOutText(9), "a restore");
}

// Whole restores through their places on one real state file: the sessions of each restore in
// `restores` start on threads (or in turn), end with commit or abort; the test counts the active
// sessions of each restore.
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
            s.end();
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
                    s.end();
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
    pid_t child(const RestoreKey& key, bool end) {
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            RestoreSessionCount s;
            bool active = false;
            std::string why;
            const int code = s.open(path_, key, "child", active, why);
            if (end) s.end();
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

// Sessions in child processes: one that ended lets its sibling here join; one killed is dead: its
// siblings that start after join its restore (reading nothing) and end it, a restore of another
// image or count begins beside it, and the next restores deliver once; a living sibling keeps
// another restore out.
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
    {
        SCOPED_TRACE("session 1 killed after its start; session 2 after it");
        const pid_t p = child(two, false);
        ASSERT_GT(p, 0);
        EXPECT_EQ(lastChild_, 'a');
        kill(p);
        ASSERT_NO_FATAL_FAILURE(joinsAndEnds(two));
        nextStartsClean(2);
        nextStartsCleanThere(2);
    }
    {
        SCOPED_TRACE("3 sessions: 1 delivered and ended, 2 killed after its start, 3 after it");
        const RestoreKey three{kT, 3};
        const pid_t p1 = child(three, true);
        ASSERT_GT(p1, 0);
        ::waitpid(p1, nullptr, 0);
        EXPECT_EQ(lastChild_, 'a');
        const pid_t p2 = child(three, false);
        ASSERT_GT(p2, 0);
        EXPECT_EQ(lastChild_, 'j');
        kill(p2);
        const pid_t p3 = child(three, true);
        ASSERT_GT(p3, 0);
        ::waitpid(p3, nullptr, 0);
        EXPECT_EQ(lastChild_, 'j') << "the image delivered twice";
        nextStartsClean(3);
    }
    {
        SCOPED_TRACE("session 1 killed; a restore of another count begins beside it");
        const pid_t p = child(two, false);
        ASSERT_GT(p, 0);
        kill(p);
        EXPECT_EQ(inTurn({kT, 1}), 1);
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
        EXPECT_NE(record(), kInitial) << "session 2 lives";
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
}

// A session's entry names its process by id, start time and boot: an entry of an earlier boot, or
// of a process id now run by another process, is dead and keeps nothing out.
TEST_F(RestorePlaces, AnEntryOfAnEarlierBootOrAReusedProcessIdIsDead) {
    RestoreSessionCount running;
    ASSERT_TRUE(opens(running, {kT, 2}));
    EXPECT_EQ(keptOut({kU, 1}), "a restore runs: retry at end") << "this process lives";
    const std::string live = record();
    RestoreOwner o;
    ASSERT_TRUE(DecodeRestoreOwner(live, o));
    RestoreSessions sessions;
    ASSERT_TRUE(DecodeRestoreSessions(o.lasting, sessions));
    ASSERT_EQ(sessions.entries.size(), 1u);
    EXPECT_EQ(sessions.entries[0].pid, static_cast<uint32_t>(::getpid()));
    struct Row {
        const char* what;
        bool otherBoot;
        uint64_t startShift;
    };
    for (const Row& row : {Row{"an earlier boot", true, 0}, Row{"a reused process id", false, 1}}) {
        SCOPED_TRACE(row.what);
        RestoreSessions changed = sessions;
        if (row.otherBoot) changed.bootId = "00000000-0000-0000-0000-000000000000";
        changed.entries[0].startTicks += row.startShift;
        RestoreOwner stale = o;
        stale.lasting = EncodeRestoreSessions(changed);
        const RestoreSessionFlags raised{1, 1, 0, 0};
        ASSERT_EQ(WriteRestoreState(&raised, path_, &stale), 0);
        {
            RestoreSessionCount sibling;
            EXPECT_FALSE(opens(sibling, {kT, 2})) << "its sibling reads nothing";
            sibling.end();
        }
        EXPECT_EQ(record(), kInitial);
        ASSERT_EQ(WriteRestoreState(&raised, path_, &stale), 0);
        EXPECT_EQ(inTurn({kU, 1}), 1) << "another image begins beside it";
        EXPECT_EQ(record(), kInitial);
    }
    running.end();
    nextStartsClean(2);
}

// A record of the previous version (owner and kept-out marks, or 16 bytes raised) reads as no
// restore: the next restore begins and delivers once.
TEST_F(RestorePlaces, ARecordOfThePreviousVersionReadsAsNoRestore) {
    std::string marks("KVZL\1\0\0\0", 8);
    marks += std::string(8, '\1') + std::string("\2\0\0\0\1\0\0\0", 8) + std::string(8, '\1') + kT;
    marks.resize(16 + 16 + kOwnerStampBytes, '\0');
    const RestoreSessionFlags raised{1, 1, 1, 0};
    const RestoreOwner previous{2, 3, kT, marks};
    for (const RestoreOwner* o : {&previous, static_cast<const RestoreOwner*>(nullptr)}) {
        ASSERT_EQ(WriteRestoreState(&raised, path_, o), 0);
        EXPECT_EQ(inTurn({kT, 2}), 1);
        EXPECT_EQ(record(), kInitial);
    }
}

// A session kept out while a restore runs, its siblings started after that restore ended, here or
// in other processes: the kept-out restore takes the record when the running one ends, its
// siblings join it (reading nothing) and end it; the next restores of 1 and N sessions, here and in
// other processes, deliver once.
TEST_F(RestorePlaces, AKeptOutSessionsSiblingsAfterTheRestoreThatKeptItOutEndItsRestore) {
    for (uint32_t n : {2u, 3u})
        for (bool there : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + " sessions" +
                         (there ? ", siblings in other processes" : ", siblings here"));
            keptOutBesideARestoreOfOne({kT, n});
            EXPECT_EQ(record().substr(0, 16), std::string("\1\0\0\0\1\0\0\0\1\0\0\0\0\0\0\0", 16))
                << "the kept-out start is its restore's first, ended";
            for (uint32_t i = 2; i <= n; ++i) {
                if (there) {
                    const pid_t p = child({kT, n}, true);
                    ASSERT_GT(p, 0);
                    ::waitpid(p, nullptr, 0);
                    EXPECT_EQ(lastChild_, 'j') << "sibling " << i;
                } else {
                    RestoreSessionCount sibling;
                    EXPECT_FALSE(opens(sibling, {kT, n})) << "sibling " << i;
                    sibling.end();
                }
            }
            nextStartsClean(n);
            nextStartsCleanThere(n);
        }
}

// Two 2-session restores of two images of one database, ordered: 1 of A, 1 of B, 2 of A, then 2 of
// B while A runs or after it ended. A delivers once, B is kept out and
// leaves nothing behind.
TEST_F(RestorePlaces, TwoRestoresOfTwoImagesOrderedLeaveNothingBehind) {
    for (bool secondWhileRunning : {true, false}) {
        {
            SCOPED_TRACE(secondWhileRunning ? "B's second while A runs" : "B's second after A");
            RestoreSessionCount a1, a2;
            EXPECT_TRUE(opens(a1, {kT, 2}));
            EXPECT_EQ(keptOut({kU, 2}), "a restore runs: retry at end");
            EXPECT_FALSE(opens(a2, {kT, 2}));
            if (secondWhileRunning) {
                EXPECT_EQ(keptOut({kU, 2}), "a restore runs: retry at end");
            }
            a2.end();
            a1.end();
            if (!secondWhileRunning) {
                RestoreSessionCount b2;
                EXPECT_FALSE(opens(b2, {kU, 2}));
                b2.end();
            }
            EXPECT_EQ(record(), kInitial);
            nextStartsClean(2);
            EXPECT_EQ(inTurn({kU, 1}), 1);
            EXPECT_EQ(inTurn({kU, 2}), 1);
            nextStartsCleanThere(2);
        }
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

// What the record cannot tell apart ends without an operator: a restore whose session ended in a
// process gone before its others started gives the record to a restore of another image or count;
// a kept-out start whose siblings never come fails the
// next restore of its image and count once (its sessions fill the kept-out one's places; the one
// started while they are open is kept out and remembered by nobody), and the one after is clean.
TEST_F(RestorePlaces, WhatTheRecordCannotTellApartEndsByItself) {
    {
        SCOPED_TRACE("a restore that waits for its sessions gives the record to another image");
        const pid_t p = child({kT, 2}, true);
        ASSERT_GT(p, 0);
        ::waitpid(p, nullptr, 0);
        EXPECT_EQ(inTurn({kU, 1}), 1);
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
        SCOPED_TRACE("a kept-out start whose siblings never come: another image or count begins beside it");
        keptOutBesideARestoreOfOne({kT, 2});
        EXPECT_EQ(inTurn({kU, 2}), 1);
        nextStartsClean(2);
    }
}

}  // namespace
