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

#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

using namespace kvzvendor;

namespace {

const std::string kT = "20261216120000";
const std::string kU = "20261216130000";
const std::string kInitial("\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16);

RestoreOwner owner(const std::string& ts, uint32_t sessions, uint32_t flags = 0) {
    return RestoreOwner{sessions, flags, ts};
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
    };
    const RestoreOwner none{};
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
        {"all started, all open", {2, 1, 0, 0}, owner(kT, 2), {kT, 2}, 2, C::KeepOut},
        {"all started, one ended, one open", {2, 1, 1, 0}, owner(kT, 2), {kT, 2}, 1, C::KeepOut},
        {"one after another: the next of it", {1, 1, 1, 0}, owner(kT, 2), {kT, 2}, 0, C::Join},
        {"ended sessions, its others may come", {1, 1, 1, 0}, owner(kT, 2), {kT, 1}, 0, C::KeepOut},
        {"failed, none open, another count",
         {1, 1, 1, 0},
         owner(kT, 2, kRestoreFailed),
         {kT, 1},
         0,
         C::TakeOver},
        {"failed, none open, another image",
         {1, 1, 1, 0},
         owner(kT, 2, kRestoreFailed),
         {kU, 2},
         0,
         C::TakeOver},
        {"failed, none open, a sibling", {1, 1, 1, 0}, owner(kT, 2, kRestoreFailed), {kT, 2}, 0, C::Join},
        {"failed, one open, another count",
         {2, 1, 1, 0},
         owner(kT, 3, kRestoreFailed),
         {kT, 1},
         1,
         C::KeepOut},
        {"its only session died", {1, 1, 0, 0}, owner(kT, 2), {kT, 2}, 0, C::TakeOver},
        {"all its sessions died", {2, 1, 0, 0}, owner(kT, 3), {kT, 3}, 0, C::TakeOver},
        {"one died, one open, a sibling", {2, 1, 0, 0}, owner(kT, 3), {kT, 3}, 1, C::Join},
        {"one died, one open, another count", {2, 1, 0, 0}, owner(kT, 3), {kT, 1}, 1, C::TakeOver},
        {"one died, one open, all started", {2, 1, 0, 0}, owner(kT, 2), {kT, 2}, 1, C::TakeOver},
    };
    for (const Row& row : rows)
        EXPECT_EQ(static_cast<int>(ChooseRestoreStart(row.found, row.owner, row.key, row.open)),
                  static_cast<int>(row.choice))
            << row.what;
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

TEST(RestoreKeptOutText, NamesTheFileAndWhatToDoWithinTheDescription) {
    struct Row {
        std::string name;
        std::string text;
    };
    const Row rows[] = {
        {".kvzqx4_res.a.B", ".kvzqx4_res.a.B: rm when idle"},
        {".kvzqx4_res.i.DB", "rm .kvzqx4_res.i.DB when idle"},
        {".kvzqx4_res.instF.DB", "rm .kvzqx4_res.instF.DB"},
        {".kvzqx4_res.inst1.SAMPLE", "rm .kvzqx4_res.inst1.SAMPLE"},
        {".kvzqx4_res.qx4inst1.SAMPLE", ".kvzqx4_res.qx4inst1.SAMPLE"},
        {".kvzqx4_res.qx4inst1.SAMPLE12", ".kvzqx4_res.qx4inst1.SAMPLE12"},
        {".kvzqx4_res.qx4instance.SAMPLE", ".kvzqx4_res.qx4instance.SAMPL"},
    };
    for (const Row& row : rows) {
        const std::string text = KeptOutText("/tmp/x/" + row.name, 29);
        EXPECT_EQ(text, row.text) << row.name;
        EXPECT_LE(text.size(), 29u);
    }
    EXPECT_EQ(KeptOutText("/t/.kvzqx4_res.a.B", 60), ".kvzqx4_res.a.B: remove it when no restore runs");
}

// Whole restores through their places on one real state file: the sessions of each restore in
// `restores` start on threads (or in turn), end with commit or abort; the test counts the active
// sessions of each restore.
class RestorePlaces : public ::testing::Test {
  protected:
    void SetUp() override { restoreFlags() = RestoreSessionFlags{0, 0, 0, 0}; }
    std::string record() const { return kvztest::readFile(path_); }
    // A session of `key` opened here joins the restore in progress, and ends.
    void joinsAndEnds(const RestoreKey& key) {
        RestoreSessionCount s;
        bool active = true;
        std::string why;
        ASSERT_EQ(s.open(path_, key, "test", active, why), 0) << why;
        EXPECT_FALSE(active);
        s.end();
    }
    // A session of `key` opened here is kept out; the reason.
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
// gone before its sibling started is the one state kept out until the file is removed.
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
        keptOut({kT, 1});
        kill(p);
        nextStartsClean(2, true);
    }
    {
        SCOPED_TRACE("undecidable: session 1 ended, its process gone before session 2 started");
        const pid_t p = child(two, true);
        ASSERT_GT(p, 0);
        ::waitpid(p, nullptr, 0);
        const std::string why = keptOut({kT, 1});
        EXPECT_NE(why.find("image " + kT + ", 2 sessions: 1 started, 1 ended, 0 open"), std::string::npos)
            << why;
        std::filesystem::remove(path_);
        nextStartsClean(2, true);
    }
}

}  // namespace
