// The restore sessions' rule without a store: every cell of the start's table, what a record holds
// for every record it may find, who a start is to it and which number it takes, the record's bytes
// of this and the last version, the kept-out text, and whole restores through their places on a
// real state file, on threads and in child processes (living, ended, killed): after any leftover
// of a crash, every calm restore delivers once, in every order of its sessions.
#include "dbvendor/qx4-restore-sessions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/byte-order.h"
#include "platform/os/system-info.h"
#include "tests/support/child-end.h"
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
        {H::None, A::New, C::Begin},        {H::None, A::Alive, C::Begin},
        {H::None, A::Started, C::Begin},    {H::None, A::Other, C::Begin},
        {H::None, A::LoneEnd, C::Refuse},   {H::Running, A::New, C::Join},
        {H::Running, A::Alive, C::KeepOut}, {H::Running, A::Started, C::Twin},
        {H::Running, A::Other, C::KeepOut}, {H::Running, A::LoneEnd, C::Refuse},
        {H::Broken, A::New, C::Begin},      {H::Broken, A::Alive, C::Begin},
        {H::Broken, A::Started, C::Begin},  {H::Broken, A::Other, C::KeepOut},
        {H::Broken, A::LoneEnd, C::Refuse}, {H::Unknown, A::New, C::KeepOut},
        {H::Unknown, A::Alive, C::KeepOut}, {H::Unknown, A::Started, C::KeepOut},
        {H::Unknown, A::Other, C::KeepOut}, {H::Unknown, A::LoneEnd, C::Refuse},
    };
    EXPECT_EQ(std::size(rows), 20u) << "four records, five arrivals";
    for (const Row& row : rows)
        EXPECT_EQ(ChooseRestoreStart(row.holds, row.arrival), row.choice)
            << static_cast<int>(row.holds) << "/" << static_cast<int>(row.arrival);
}

// Entries written as "1L 2E 3D": number and state (live, ended, dead); the live flags beside them.
struct Entries {
    RestoreSessions sessions;
    std::vector<bool> live;
};
Entries entries(const std::string& spec, bool previous = false) {
    Entries e;
    e.sessions.id = 7;
    e.sessions.bootId = "boot";
    e.sessions.previous = previous;
    for (size_t at = 0; at + 1 < spec.size(); at += 3) {
        const auto number = static_cast<uint32_t>(spec[at] - '0');
        const char state = spec[at + 1];
        e.sessions.entries.push_back(RestoreEntry{number, state == 'E' ? 0u : 100u, state == 'E' ? 0u : 5u});
        e.live.push_back(state == 'L');
    }
    return e;
}

// What a record holds, from its fields, its owner, its sessions' bytes and its live entries: every
// record the file may carry.
TEST(RestoreRecordView, EveryRecordReadsAsOneRowOfTheTable) {
    using H = RecordHolds;
    struct Row {
        const char* what;
        RestoreSessionFlags found;
        RestoreOwner owner;
        bool read;  // the sessions' bytes were there
        const char* spec;
        bool previous;
        H holds;
    };
    const RestoreOwner none{}, t2 = owner(kT, 2), t3 = owner(kT, 3);
    const RestoreOwner t2Failed = owner(kT, 2, kRestoreUndelivered);
    const Row rows[] = {
        {"the initial record", {0, 1, 0, 0}, none, false, "", false, H::None},
        {"16 bytes, raised", {2, 1, 1, 0}, none, false, "", false, H::None},
        {"an owner without sessions' bytes (the version before the last)",
         {1, 1, 0, 0},
         t2,
         false,
         "",
         false,
         H::None},
        {"session 1 live", {1, 1, 0, 0}, t2, true, "1L", false, H::Running},
        {"session 2 live, session 1 to come", {1, 1, 0, 0}, t2, true, "2L", false, H::Running},
        {"session 1 ended, session 2 live", {2, 1, 1, 0}, t2, true, "1E 2L", false, H::Running},
        {"session 1 live, session 2 dead", {2, 1, 0, 0}, t3, true, "1L 2D", false, H::Running},
        {"session 1 dead, session 2 live", {2, 1, 0, 0}, t2, true, "1D 2L", false, H::Broken},
        {"session 1's start failed, session 2 live", {2, 1, 1, 0}, t2Failed, true, "1E 2L", false, H::Broken},
        {"all ended", {2, 1, 2, 0}, t2, true, "1E 2E", false, H::None},
        {"all dead", {2, 1, 0, 0}, t2, true, "1D 2D", false, H::None},
        {"session 1 ended, session 2 dead, 3 never came", {2, 1, 1, 0}, t3, true, "1E 2D", false, H::None},
        {"session 2 dead, session 1 never came", {1, 1, 0, 0}, t2, true, "2D", false, H::None},
        {"session 1's start failed, none live", {1, 1, 1, 0}, t2Failed, true, "1E", false, H::None},
        {"damaged: sequence not the entries", {3, 1, 0, 0}, t2, true, "1L", false, H::None},
        {"damaged: counter not the ended entries", {2, 1, 0, 0}, t2, true, "1E 2L", false, H::None},
        {"damaged: a number twice", {2, 1, 0, 0}, t2, true, "1L 1L", false, H::None},
        {"damaged: a number beyond the count", {1, 1, 0, 0}, t2, true, "3L", false, H::None},
        {"the last version's, a session live", {2, 1, 1, 0}, t2, true, "1L", true, H::Unknown},
        {"the last version's, none live", {1, 1, 0, 0}, t2, true, "1D", true, H::None},
        {"the last version's, damaged", {1, 1, 1, 0}, t2, true, "1L", true, H::None},
    };
    for (const Row& row : rows) {
        const Entries e = entries(row.spec, row.previous);
        EXPECT_EQ(ViewRestoreRecord(row.found, row.owner, row.read, e.sessions, e.live), row.holds)
            << row.what;
    }
}

// Who a start is to the record's restore, and the number it takes.
TEST(RestoreArrival, ANumberThereIsAliveOrStartedAndNoneGivenTakesTheLowestFree) {
    struct Row {
        const char* spec;  // the restore of kT with 3 sessions
        RestoreKey key;
        Arrival arrival;
        uint32_t joining;    // the number it takes joining
        uint32_t beginning;  // and beginning
    };
    const Row rows[] = {
        {"1E 2L", {kT, 3, 1}, Arrival::Started, 1, 1},    {"1E 2L", {kT, 3, 2}, Arrival::Alive, 2, 2},
        {"1L 2D", {kT, 3, 1}, Arrival::Alive, 1, 1},      {"1L 2D", {kT, 3, 2}, Arrival::Started, 2, 2},
        {"1E 2L", {kT, 3, 3}, Arrival::New, 3, 3},        {"2L", {kT, 3, 1}, Arrival::New, 1, 1},
        {"1E 2L", {kU, 3, 3}, Arrival::Other, 3, 3},      {"1E 2L", {kT, 2, 1}, Arrival::Other, 1, 1},
        {"1E 2L", {kT, 3, 0}, Arrival::New, 3, 1},        {"2L", {kT, 3, 4}, Arrival::New, 1, 1},
        {"1E 2L 3D", {kT, 3, 0}, Arrival::Started, 0, 1},
    };
    const RestoreOwner t3 = owner(kT, 3);
    for (const Row& row : rows) {
        const Entries e = entries(row.spec);
        const std::string what = std::string(row.spec) + " / " + row.key.timestamp + " " +
                                 std::to_string(row.key.sessions) + " #" + std::to_string(row.key.number);
        EXPECT_EQ(ArrivalOf(t3, e.sessions, e.live, row.key), row.arrival) << what;
        EXPECT_EQ(NumberOf(row.key, &e.sessions), row.joining) << what;
        EXPECT_EQ(NumberOf(row.key, nullptr), row.beginning) << what;
    }
}

// The sessions' bytes: little-endian behind the owner, read back; the last version's read as such;
// what is none reads as none.
TEST(RestoreSessionsBytes, TheEntriesFollowTheOwnerAndReadBack) {
    RestoreSessions s;
    s.id = 0x0102030405060708;
    s.bootId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    s.entries.push_back(RestoreEntry{2, 0x2122, 0x3132333435363738});
    s.entries.push_back(RestoreEntry{1, 0, 0});
    const std::string bytes = EncodeRestoreSessions(s);
    ASSERT_EQ(bytes.size(), kSessionEntriesAt + 2 * kSessionEntryBytes);
    EXPECT_EQ(bytes.substr(0, 8), std::string("KVZS\2\0\0\0", 8));
    EXPECT_EQ(bytes.substr(8, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(bytes.substr(16, 8), std::string(8, '\0'));
    EXPECT_EQ(bytes.substr(24, kBootIdBytes), s.bootId + std::string(kBootIdBytes - s.bootId.size(), '\0'));
    EXPECT_EQ(bytes.substr(kSessionEntriesAt),
              std::string("\2\0\0\0\x22\x21\0\0\x38\x37\x36\x35\x34\x33\x32\x31"
                          "\1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                          32));
    RestoreSessions back;
    ASSERT_TRUE(DecodeRestoreSessions(bytes, back));
    EXPECT_FALSE(back.previous);
    EXPECT_EQ(back.id, s.id);
    EXPECT_EQ(back.bootId, s.bootId);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[0].number, 2u);
    EXPECT_EQ(back.entries[0].pid, 0x2122u);
    EXPECT_EQ(back.entries[0].startTicks, 0x3132333435363738u);
    EXPECT_TRUE(back.entries[1].ended());

    // The last version's ("KVZP"): a kept-out restore's 72 bytes behind the boot id, then entries.
    std::string last = std::string("KVZP\1\0\0\0", 8) + bytes.substr(8, 16 + kBootIdBytes);
    last += std::string("\3\0\0\0\1\0\0\0", 8) + kU + std::string(64 - kU.size(), '\0');
    last += bytes.substr(kSessionEntriesAt, kSessionEntryBytes);
    ASSERT_TRUE(DecodeRestoreSessions(last, back));
    EXPECT_TRUE(back.previous);
    EXPECT_EQ(back.bootId, s.bootId);
    ASSERT_EQ(back.entries.size(), 1u);
    EXPECT_EQ(back.entries[0].pid, 0x2122u);

    std::string tooMany = bytes;
    tooMany[4] = '\x7f';
    for (const std::string& other : {std::string(), std::string(40, '\0'), bytes.substr(0, bytes.size() - 1),
                                     std::string("KVZL") + bytes.substr(4), tooMany, last.substr(0, 100)})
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

// Whole restores through their places on one real state file.
class RestorePlaces : public ::testing::Test {
  protected:
    void SetUp() override { restoreFlags() = RestoreSessionFlags{0, 0, 0, 0}; }
    std::string record() const { return kvztest::readFile(path_); }

    // A start of `key`: its code, whether it delivers.
    struct Opened {
        int code = 0;
        bool active = false;
    };
    Opened open(RestoreSessionCount& s, const RestoreKey& key) {
        Opened o;
        std::string why;
        o.code = s.open(path_, key, "test", o.active, why);
        EXPECT_TRUE(o.code == 0 || o.code == kRestoreKeptOut) << why;
        if (o.code == kRestoreKeptOut) {
            EXPECT_EQ(why, "a restore runs: retry at end");
        }
        return o;
    }
    // Sessions started in the order given, every one before any ends, then ended in that order:
    // how many delivered and how many were kept out.
    struct Outcome {
        int actives = 0, keptOut = 0;
    };
    Outcome atOnce(const std::vector<RestoreKey>& keys) {
        std::vector<RestoreSessionCount> places(keys.size());
        Outcome out;
        for (size_t i = 0; i < keys.size(); ++i) {
            const Opened o = open(places[i], keys[i]);
            out.actives += o.code == 0 && o.active ? 1 : 0;
            out.keptOut += o.code == kRestoreKeptOut ? 1 : 0;
        }
        for (auto& p : places) p.end();
        return out;
    }
    // Each session started and ended before the next starts.
    int inTurn(const std::vector<RestoreKey>& keys) {
        int actives = 0;
        for (const RestoreKey& k : keys) {
            RestoreSessionCount s;
            const Opened o = open(s, k);
            EXPECT_EQ(o.code, 0) << k.number;
            actives += o.active ? 1 : 0;
            s.end();
        }
        return actives;
    }
    // Sessions on threads, every one started before any ends.
    Outcome onThreads(const std::vector<RestoreKey>& keys) {
        Outcome out;
        std::mutex m;
        std::atomic<size_t> started{0};
        std::vector<std::thread> threads;
        for (const RestoreKey& k : keys)
            threads.emplace_back([&, k] {
                RestoreSessionCount s;
                const Opened o = open(s, k);
                ++started;
                EXPECT_TRUE(kvztest::waitUntil([&] { return started.load() == keys.size(); }));
                std::lock_guard lock(m);
                out.actives += o.code == 0 && o.active ? 1 : 0;
                out.keptOut += o.code == kRestoreKeptOut ? 1 : 0;
                s.end();
            });
        for (auto& t : threads) t.join();
        return out;
    }
    static std::vector<RestoreKey> restoreOf(uint32_t n, const std::string& ts = kT) {
        std::vector<RestoreKey> keys;
        for (uint32_t i = 1; i <= n; ++i) keys.push_back(RestoreKey{ts, n, i});
        return keys;
    }
    // The orders its sessions may arrive in: every one up to 3 sessions, six of 4 (in turn, reversed,
    // session 1 last, second and third, and one between).
    static std::vector<std::vector<RestoreKey>> ordersOf(uint32_t n, const std::string& ts = kT) {
        std::vector<std::vector<RestoreKey>> orders;
        if (n == 4) {
            for (const char* o : {"1234", "4321", "2341", "2134", "3412", "4213"}) {
                std::vector<RestoreKey> keys;
                for (const char* c = o; *c; ++c)
                    keys.push_back(RestoreKey{ts, n, static_cast<uint32_t>(*c - '0')});
                orders.push_back(keys);
            }
            return orders;
        }
        std::vector<RestoreKey> keys = restoreOf(n, ts);
        do orders.push_back(keys);
        while (std::next_permutation(keys.begin(), keys.end(), [](const RestoreKey& a, const RestoreKey& b) {
            return a.number < b.number;
        }));
        return orders;
    }
    static std::string orderText(const std::vector<RestoreKey>& keys) {
        std::string order;
        for (const RestoreKey& k : keys) order += std::to_string(k.number);
        return order;
    }
    // A calm restore of `n` sessions in each way: each delivers once, none is kept out, and the
    // record is put back.
    void calmRestoresDeliverOnce(uint32_t n, const char* what) {
        SCOPED_TRACE(what);
        const Outcome o = atOnce(restoreOf(n));
        EXPECT_EQ(o.actives, 1);
        EXPECT_EQ(o.keptOut, 0);
        EXPECT_EQ(record(), kInitial);
        EXPECT_EQ(inTurn(restoreOf(n)), 1);
        EXPECT_EQ(record(), kInitial);
        const Outcome t = onThreads(restoreOf(n));
        EXPECT_EQ(t.actives, 1);
        EXPECT_EQ(t.keptOut, 0);
        EXPECT_EQ(record(), kInitial);
    }
    // Writes a record of the restore (kT, n) with entries as spec'd ("1L 2E 3D"): L is this process
    // (live), D a process that is gone (this one's id with another start time), E ended.
    void plant(uint32_t n, const std::string& spec, uint32_t flags = 0, bool otherBoot = false,
               bool previous = false) {
        RestoreSessions s;
        s.id = 99;
        s.bootId = otherBoot ? "00000000-0000-0000-0000-000000000000" : kvz::os::bootId();
        int32_t ended = 0;
        const auto start = kvz::os::processStartTicks(::getpid()).value_or(0);
        for (size_t at = 0; at + 1 < spec.size(); at += 3) {
            const auto number = static_cast<uint32_t>(spec[at] - '0');
            const char state = spec[at + 1];
            if (state == 'E') {
                s.entries.push_back(RestoreEntry{number, 0, 0});
                ++ended;
            } else {
                s.entries.push_back(RestoreEntry{number, static_cast<uint32_t>(::getpid()),
                                                 state == 'L' ? start : start + 1});
            }
        }
        RestoreOwner o = owner(kT, n, flags);
        std::string bytes = EncodeRestoreSessions(s);
        if (previous) {
            // The last version's layout: "KVZP", no ended entries, a kept-out restore behind the boot.
            std::string last = std::string("KVZP", 4) + bytes.substr(4, kSessionEntriesAt - 4);
            last += std::string(8, '\0') + std::string(kOwnerStampBytes, '\0');
            last += bytes.substr(kSessionEntriesAt);
            bytes = last;
        }
        o.lasting = bytes;
        const int32_t started = static_cast<int32_t>(s.entries.size());
        const RestoreSessionFlags f{previous ? started + ended : started, 1, ended, 0};
        ASSERT_EQ(WriteRestoreState(&f, path_, &o), 0);
    }

    kvztest::TempDir dir_{"kvz-places"};
    std::string path_ = dir_.file(".kvzqx4_res.inst.SAMPLE");
};

TEST_F(RestorePlaces, OneToFourSessionsInEveryOrderDeliverOnceAndLeaveTheRecordClean) {
    for (uint32_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE("sessions " + std::to_string(n));
        for (const std::vector<RestoreKey>& keys : ordersOf(n)) {
            SCOPED_TRACE("order " + orderText(keys));
            const Outcome o = atOnce(keys);
            EXPECT_EQ(o.actives, 1);
            EXPECT_EQ(o.keptOut, 0);
            EXPECT_EQ(record(), kInitial);
            EXPECT_EQ(inTurn(keys), 1);
            EXPECT_EQ(record(), kInitial);
        }
        calmRestoresDeliverOnce(n, "on threads");
    }
}

// A failed start of any session (before or after the others started): its restore delivers at
// most once, and only while session 1's start held; the next restores deliver once.
TEST_F(RestorePlaces, AFailedStartOfAnySessionCostsOnlyItsRestore) {
    for (uint32_t n = 1; n <= 4; ++n)
        for (uint32_t failed = 1; failed <= n; ++failed) {
            SCOPED_TRACE(std::to_string(failed) + " of " + std::to_string(n) + " failed");
            std::vector<RestoreSessionCount> places(n);
            int actives = 0;
            for (uint32_t i = 1; i <= n; ++i) {
                if (i == failed) {
                    RestoreSessionCount::failedStart(path_, {kT, n, i}, "test");
                    continue;
                }
                const Opened o = open(places[i - 1], {kT, n, i});
                EXPECT_EQ(o.code, 0);
                actives += o.active ? 1 : 0;
            }
            EXPECT_EQ(actives, failed == 1 ? 0 : 1);
            for (auto& p : places) p.end();
            EXPECT_EQ(record(), kInitial);
            calmRestoresDeliverOnce(n, "the next restores");
        }
}

// A session started twice, before or after the others, a number given twice, one started again
// after it ended while a sibling lives, sessions that give no number: the image is delivered once;
// a start whose number lives is kept out (a restore with it runs), one whose number ended reads
// nothing and its end changes nothing; the next restores deliver once.
TEST_F(RestorePlaces, ASessionStartedTwiceDeliversOnce) {
    struct Step {
        char what;  // 's': start of `number`, 'e': end of the `number`th start (from 1)
        uint32_t number;
        char outcome = 0;  // of a start: 'a' delivers, 'j' reads nothing, 'k' kept out
    };
    struct Row {
        const char* what;
        uint32_t sessions;
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"session 1 twice, before the others", 2, {{'s', 1, 'a'}, {'s', 1, 'k'}, {'s', 2, 'j'}}},
        {"session 1 twice, after the others",
         3,
         {{'s', 1, 'a'}, {'s', 2, 'j'}, {'s', 3, 'j'}, {'s', 1, 'k'}}},
        {"session 1 again after it ended, its sibling live",
         2,
         {{'s', 1, 'a'}, {'s', 2, 'j'}, {'e', 1}, {'s', 1, 'j'}}},
        {"number 2 given twice", 3, {{'s', 2, 'j'}, {'s', 1, 'a'}, {'s', 2, 'k'}, {'s', 3, 'j'}}},
        {"number 2 given twice, its first ended", 2, {{'s', 1, 'a'}, {'s', 2, 'j'}, {'e', 2}, {'s', 2, 'j'}}},
        {"the kept-out twin ends first", 2, {{'s', 1, 'a'}, {'s', 1, 'k'}, {'e', 2}, {'s', 2, 'j'}}},
        {"no number given", 3, {{'s', 0, 'a'}, {'s', 0, 'j'}, {'s', 0, 'j'}}},
        {"no number given, beside numbered ones",
         3,
         {{'s', 2, 'j'}, {'s', 0, 'a'}, {'s', 1, 'k'}, {'s', 0, 'j'}}},
        {"no number given, all numbers started", 2, {{'s', 1, 'a'}, {'s', 2, 'j'}, {'s', 0, 'j'}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<RestoreSessionCount> places(8);
        size_t started = 0;
        int actives = 0;
        for (const Step& step : row.steps) {
            if (step.what == 'e') {
                places[step.number - 1].end();
                continue;
            }
            const Opened o = open(places[started++], {kT, row.sessions, step.number});
            const char outcome = o.code == kRestoreKeptOut ? 'k' : o.active ? 'a' : 'j';
            EXPECT_EQ(outcome, step.outcome) << "start " << started << " (number " << step.number << ")";
            actives += o.active ? 1 : 0;
        }
        EXPECT_EQ(actives, 1);
        for (auto& p : places) p.end();
        EXPECT_EQ(record(), kInitial);
        calmRestoresDeliverOnce(row.sessions, "the next restores");
    }
}

// What a crash leaves, however early: sessions dead before, while and after the others started,
// some ended, session 1's start failed, a record of an earlier boot or of the last version, with a
// sibling still live where session 1 died; after each, every calm restore of its image and count, in
// every order of its sessions, delivers once and is never kept out, and so does the one after it; a
// restore of another image begins beside it unless a session of it lives.
TEST_F(RestorePlaces, AfterAnyLeftoverEveryCalmRestoreDeliversOnce) {
    struct Row {
        const char* what;
        uint32_t sessions;
        const char* spec;
        uint32_t flags = 0;
        bool otherBoot = false;
        bool previous = false;
    };
    const Row rows[] = {
        {"1 of 1 killed", 1, "1D"},
        {"1 of 2 killed before 2 started", 2, "1D"},
        {"2 of 2 killed before 1 started", 2, "2D"},
        {"1 and 2 of 2 killed", 2, "2D 1D"},
        {"1 of 2 ended, 2 never came", 2, "1E"},
        {"2 of 2 ended, 1 never came", 2, "2E"},
        {"1 of 3 ended, 2 killed", 3, "1E 2D"},
        {"1 and 2 of 3 ended, 3 never came", 3, "1E 2E"},
        {"3 and 1 of 4 killed, 2 ended", 4, "3D 2E 1D"},
        {"1 of 4 ended, 2 and 3 killed", 4, "1E 2D 3D"},
        {"1's start failed, 2 ended", 2, "1E 2E", kRestoreUndelivered},
        {"1's start failed, 2 live", 2, "1E 2L", kRestoreUndelivered},
        {"1 killed, 2 live", 2, "1D 2L"},
        {"1 killed, 2 and 3 live", 3, "1D 3L 2L"},
        {"an earlier boot's running restore", 2, "1L 2L", 0, true},
        {"the last version's, killed", 2, "1D", 0, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const std::vector<RestoreKey>& keys : ordersOf(row.sessions)) {
            SCOPED_TRACE("calm order " + orderText(keys));
            ASSERT_NO_FATAL_FAILURE(plant(row.sessions, row.spec, row.flags, row.otherBoot, row.previous));
            const Outcome o = atOnce(keys);
            EXPECT_EQ(o.actives, 1);
            EXPECT_EQ(o.keptOut, 0);
            EXPECT_EQ(record(), kInitial);
            ASSERT_NO_FATAL_FAILURE(plant(row.sessions, row.spec, row.flags, row.otherBoot, row.previous));
            EXPECT_EQ(inTurn(keys), 1);
            EXPECT_EQ(inTurn(keys), 1) << "the calm restore after it";
            EXPECT_EQ(record(), kInitial);
        }
        ASSERT_NO_FATAL_FAILURE(plant(row.sessions, row.spec, row.flags, row.otherBoot, row.previous));
        calmRestoresDeliverOnce(row.sessions, "on threads");
        ASSERT_NO_FATAL_FAILURE(plant(row.sessions, row.spec, row.flags, row.otherBoot, row.previous));
        // Another image begins beside it, unless a session of it lives.
        RestoreSessionCount other;
        const bool lives = std::string(row.spec).find('L') != std::string::npos && !row.otherBoot;
        const Opened o = open(other, {kU, 1, 1});
        EXPECT_EQ(o.code, lives ? kRestoreKeptOut : 0);
        EXPECT_EQ(o.active, !lives);
    }
}

// The refusal only while a session of the record's restore lives in this boot: a restore of
// another image or count is kept out then (a running one, a broken one, the last version's), never
// beside ended, dead or earlier-boot sessions; a kept-out start changes nothing.
TEST_F(RestorePlaces, AStartIsKeptOutOnlyWhileASessionLives) {
    struct Row {
        const char* what;
        const char* spec;
        uint32_t flags;
        bool otherBoot;
        bool previous;
        bool keptOut;
    };
    const Row rows[] = {
        {"session 1 live", "1L", 0, false, false, true},
        {"session 2 live, 1 dead", "1D 2L", 0, false, false, true},
        {"the last version's, live", "1L", 0, false, true, true},
        {"session 1 ended, 2 dead", "1E 2D", 0, false, false, false},
        {"all dead", "1D 2D", 0, false, false, false},
        {"an earlier boot's", "1L", 0, true, false, false},
        {"the last version's, dead", "1D", 0, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const RestoreKey& other : {RestoreKey{kU, 2, 1}, RestoreKey{kT, 1, 1}}) {
            ASSERT_NO_FATAL_FAILURE(plant(2, row.spec, row.flags, row.otherBoot, row.previous));
            const std::string before = record();
            RestoreSessionCount s;
            const Opened o = open(s, other);
            EXPECT_EQ(o.code == kRestoreKeptOut, row.keptOut);
            if (row.keptOut) {
                EXPECT_EQ(record(), before);
            } else {
                EXPECT_TRUE(o.active);
                s.end();
                EXPECT_EQ(record(), kInitial);
            }
        }
    }
    {
        SCOPED_TRACE("the last version's, live: its own image and count are kept out too");
        ASSERT_NO_FATAL_FAILURE(plant(2, "1L", 0, false, true));
        EXPECT_EQ(atOnce(restoreOf(2)).keptOut, 2);
    }
}

TEST_F(RestorePlaces, TwoRestoresOfOneDatabaseAtOnceEachDeliverAtMostOnceAndEndClean) {
    struct Row {
        const char* what;
        std::vector<RestoreKey> a, b;
    };
    const Row rows[] = {
        {"one image, equal counts", restoreOf(2), restoreOf(2)},
        {"one image, 2 and 1", restoreOf(2), restoreOf(1)},
        {"two images, equal counts", restoreOf(2), restoreOf(2, kU)},
        {"two images, 1 and 4", restoreOf(1), restoreOf(4, kU)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (int round = 0; round < 5; ++round) {
            std::vector<RestoreKey> all = row.a;
            all.insert(all.end(), row.b.begin(), row.b.end());
            const Outcome o = onThreads(all);
            EXPECT_GE(o.actives, 1);
            EXPECT_LE(o.actives, 2);
            EXPECT_EQ(record(), kInitial);
        }
        calmRestoresDeliverOnce(2, "the next restores");
    }
}

TEST_F(RestorePlaces, TwoDatabasesAndTwoInstancesKeepRecordsOfTheirOwn) {
    const std::string other = dir_.file(".kvzqx4_res.inst.OTHER");
    const std::string instance = dir_.file(".kvzqx4_res.inst2.SAMPLE");
    RestoreSessionCount a, b, c;
    bool active = false;
    std::string why;
    ASSERT_EQ(a.open(path_, {kT, 1, 1}, "test", active, why), 0);
    EXPECT_TRUE(active);
    ASSERT_EQ(b.open(other, {kT, 1, 1}, "test", active, why), 0);
    EXPECT_TRUE(active);
    ASSERT_EQ(c.open(instance, {kU, 1, 1}, "test", active, why), 0);
    EXPECT_TRUE(active);
    a.end();
    b.end();
    c.end();
    EXPECT_EQ(kvztest::readFile(other), kInitial);
    EXPECT_EQ(kvztest::readFile(instance), kInitial);
    calmRestoresDeliverOnce(2, "the next restores");
}

// Sessions in child processes of this test, which hold their place until told to end or killed.
class RestoreChildren : public RestorePlaces {
  protected:
    struct Child {
        pid_t pid = -1;
        int go = -1;    // a byte here ends the session and the child
        char code = 0;  // 'a' delivers, 'j' reads nothing, 'k' kept out
    };
    Child child(const RestoreKey& key) {
        int ready[2], go[2];
        Child c;
        if (::pipe(ready) != 0) return c;
        if (::pipe(go) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return c;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            RestoreSessionCount s;
            bool active = false;
            std::string why;
            const int code = s.open(path_, key, "child", active, why);
            const char r = code == 0 ? (active ? 'a' : 'j') : 'k';
            if (::write(ready[1], &r, 1) != 1) ::_exit(3);
            char b = 0;
            if (::read(go[0], &b, 1) == 1) s.end();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        c.pid = pid;
        c.go = go[1];
        if (pid < 0 || ::read(ready[0], &c.code, 1) != 1) c.code = 0;
        ::close(ready[0]);
        if (pid > 0) running_.push_back(pid);
        return c;
    }
    void endIt(Child& c) {
        const char b = 'e';
        EXPECT_EQ(::write(c.go, &b, 1), 1);
        EXPECT_EQ(kvztest::endForked(c.pid, 0), 0);
        reaped(c);
    }
    void killIt(Child& c) {
        EXPECT_TRUE(kvztest::endForked(c.pid, SIGKILL).has_value());
        reaped(c);
    }
    void reaped(Child& c) {
        ::close(c.go);
        running_.erase(std::remove(running_.begin(), running_.end(), c.pid), running_.end());
        c.pid = -1;
    }
    void TearDown() override {
        for (pid_t pid : running_) kvztest::endForked(pid, SIGKILL);
    }
    // A calm restore of `n`, each session in a child of its own, all started before any ends.
    void calmInChildren(uint32_t n) {
        std::vector<Child> cs;
        int actives = 0;
        for (const RestoreKey& k : restoreOf(n)) {
            cs.push_back(child(k));
            EXPECT_NE(cs.back().code, 'k') << k.number;
            actives += cs.back().code == 'a' ? 1 : 0;
        }
        EXPECT_EQ(actives, 1);
        for (Child& c : cs) endIt(c);
        EXPECT_EQ(record(), kInitial);
    }

    std::vector<pid_t> running_;  // children not reaped yet
};

// Each of 1 to 4 sessions of a restore, each in a child of its own, killed while its siblings
// before it live (killed with it, or living on here and ending); the calm restores after it, in
// children and here, deliver once; a living child keeps another image out, a killed one does not.
TEST_F(RestoreChildren, SessionsKilledInChildProcessesCostNoCalmRestore) {
    for (uint32_t n = 1; n <= 4; ++n)
        for (uint32_t killed = 1; killed <= n; ++killed) {
            SCOPED_TRACE("session " + std::to_string(killed) + " of " + std::to_string(n) + " killed");
            std::vector<Child> cs;
            for (uint32_t i = 1; i <= killed; ++i) cs.push_back(child({kT, n, i}));
            EXPECT_EQ(cs.front().code, 'a');
            RestoreSessionCount kept;
            EXPECT_EQ(open(kept, {kU, 1, 1}).code, kRestoreKeptOut) << "a restore lives in a child";
            killIt(cs.back());
            for (size_t i = 0; i + 1 < cs.size(); ++i) killIt(cs[i]);
            calmInChildren(n);
            calmInChildren(n);
            calmRestoresDeliverOnce(n, "here");
        }
    {
        SCOPED_TRACE("session 1 killed, session 2 living on in a child");
        Child one = child({kT, 2, 1});
        Child two = child({kT, 2, 2});
        EXPECT_EQ(one.code, 'a');
        EXPECT_EQ(two.code, 'j');
        killIt(one);
        EXPECT_EQ(atOnce(restoreOf(2)).actives, 1) << "nothing was delivered: a fresh restore begins";
        EXPECT_EQ(record(), kInitial);
        endIt(two);
        EXPECT_EQ(record(), kInitial) << "the end of a session whose restore was replaced changes nothing";
        calmInChildren(2);
    }
}

}  // namespace
