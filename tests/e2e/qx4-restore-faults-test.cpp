// Restores of one database that fail or run beside each other leave no restore-state record behind
// that keeps a later restore out: through the simulated database (`qx4`, its sessions on threads)
// with a store fault at the open, the object, a read or the close of a restore, or killed at a read, and
// through the real libkvzqx4.so driven as a database drives it, two restores of one database at once. One
// service for the suite; after every row the next restores of 1 and 2 sessions, here and in another process,
// are byte-exact.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/qx4db/engine.h"
#include "tests/e2e/qx4-vendor-driver.h"
#include "tests/support/child-end.h"
#include "tests/support/okr-host.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/qx4-instance.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"
#include "tests/support/wait.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Result = kvztest::Qx4Instance::Result;

const std::string kInitial("\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16);
// Images of SAMPLE that the driver wrote (the database's own backup has its own time stamp).
const std::string kFirst = "20261217080000";
const std::string kSecond = "20261217090000";

class Qx4RestoreFaults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        db_ = new kvztest::Qx4Instance(4);
        db_->start();
        const Result created = db_->qx4({"create", "SAMPLE"});
        ASSERT_EQ(created.code, 0) << created.output;
        std::ofstream(db_->dbFolder() + "/t1", std::ios::binary) << kvztest::patternBytes(900 * 1024 + 3, 41);
        const Result backup = db_->qx4({"backup", "SAMPLE", "-n", "2"});
        ASSERT_EQ(backup.code, 0) << backup.output << db_->kestel().output();
        ts_ = kvztest::Qx4Instance::timestampOf(backup.output);
        ASSERT_EQ(ts_.size(), 14u) << backup.output;

        env_ = new kvztest::ScopedEnv;
        for (const std::string& e : db_->environment())
            env_->set(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
        vendor_ = new VendorEntries(library());
        ASSERT_TRUE(vendor_->loaded()) << ::dlerror();
        images_ = new std::vector<std::string>{kvztest::patternBytes(600 * 1024 + 11, 42),
                                               kvztest::patternBytes(300 * 1024 + 5, 43)};
        for (size_t i = 0; i < 2; ++i) {
            Session w(*vendor_);
            ASSERT_EQ(w.start('W', "SAMPLE", i == 0 ? kFirst : kSecond, 1), 0) << w.rc().description;
            ASSERT_EQ(w.write((*images_)[i]), 0) << w.rc().description;
            ASSERT_EQ(w.end(), 0) << w.rc().description;
        }
    }
    static void TearDownTestSuite() {
        delete vendor_;
        delete env_;
        delete images_;
        delete db_;
        vendor_ = nullptr;
        env_ = nullptr;
        images_ = nullptr;
        db_ = nullptr;
    }
    void SetUp() override {
        if (!db_ || !vendor_ || !vendor_->loaded() || ts_.empty())
            GTEST_SKIP() << "the suite's set-up failed";
    }

    static std::string library() { return kvztest::Qx4Instance::libDir() + "/libkvzqx4.so"; }
    static std::string state() { return db_->temp() + "/.kvzqx4_res.inst1.SAMPLE"; }
    static std::string record() { return kvztest::readFile(state()); }
    static const std::string& image(const std::string& ts) { return (*images_)[ts == kFirst ? 0 : 1]; }

    // A restore through qx4 into a new folder: its result, and whether it came back byte-exact.
    Result qx4Restore(int sessions, const std::string& faults, bool& exact) {
        const std::string into = db_->kestel().file("restored-" + std::to_string(++restores_));
        std::vector<std::string> env;
        if (!faults.empty()) env.push_back("VRQ_FAULTS=" + faults);
        const Result r =
            db_->qx4({"restore", "SAMPLE", "-t", ts_, "-n", std::to_string(sessions), "--into", into}, env);
        exact = fs::exists(into + "/t1") &&
                kvztest::readFile(into + "/t1") == kvztest::readFile(db_->dbFolder() + "/t1");
        return r;
    }
    // The next restores, by qx4 in another process (1 and 2 sessions) and by the database's engine in
    // this process (2 sessions), are byte-exact and put the record back.
    void nextRestoresAreByteExact() {
        for (int sessions : {1, 2}) {
            bool exact = false;
            const Result r = qx4Restore(sessions, "", exact);
            EXPECT_EQ(r.code, 0) << sessions << " sessions: " << r.output;
            EXPECT_TRUE(exact) << sessions << " sessions";
            EXPECT_EQ(record(), kInitial) << sessions << " sessions";
        }
        const std::string here = db_->kestel().file("restored-here-" + std::to_string(++restores_));
        try {
            kvz::qx4db::restoreDatabase("SAMPLE", ts_, here, kvz::qx4db::Medium{library(), 2}, true);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the restore in this process: " << e.what();
        }
        EXPECT_TRUE(kvztest::readFile(here + "/t1") == kvztest::readFile(db_->dbFolder() + "/t1"));
        EXPECT_EQ(record(), kInitial);
    }

    // One restore of the driver's image `ts` on threads: each session's start code and what it read.
    struct Run {
        std::vector<int> starts;
        std::vector<std::string> got;
    };
    struct Plan {
        std::string ts;
        int sessions;
    };
    // Restores on threads of this process, every session started before any reads.
    static std::vector<Run> atOnce(const std::vector<Plan>& plans) {
        std::vector<Run> runs(plans.size());
        int total = 0;
        for (size_t r = 0; r < plans.size(); ++r) {
            runs[r].starts.assign(static_cast<size_t>(plans[r].sessions), -1);
            runs[r].got.resize(static_cast<size_t>(plans[r].sessions));
            total += plans[r].sessions;
        }
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (size_t r = 0; r < plans.size(); ++r)
            for (int i = 0; i < plans[r].sessions; ++i)
                threads.emplace_back([&, r, i] {
                    Session s(*vendor_);
                    const auto at = static_cast<size_t>(i);
                    runs[r].starts[at] =
                        s.start('R', "SAMPLE", plans[r].ts, static_cast<uint16_t>(plans[r].sessions), i + 1);
                    ++started;
                    kvztest::waitUntil([&] { return started.load() == total; });
                    if (s.started()) {
                        EXPECT_EQ(s.readAll(runs[r].got[at]), 0) << s.rc().description;
                        EXPECT_EQ(s.end(), 0) << s.rc().description;
                    }
                });
        for (auto& t : threads) t.join();
        return runs;
    }

    static kvztest::Qx4Instance* db_;
    static kvztest::ScopedEnv* env_;
    static VendorEntries* vendor_;
    static std::vector<std::string>* images_;
    static std::string ts_;
    static int restores_;
};

kvztest::Qx4Instance* Qx4RestoreFaults::db_ = nullptr;
kvztest::ScopedEnv* Qx4RestoreFaults::env_ = nullptr;
VendorEntries* Qx4RestoreFaults::vendor_ = nullptr;
std::vector<std::string>* Qx4RestoreFaults::images_ = nullptr;
std::string Qx4RestoreFaults::ts_;
int Qx4RestoreFaults::restores_ = 0;

// A refused open or object of the store's read is asked again on a new session while no byte of it
// reached the database: refused once, the restore comes back byte-exact. Refused for good, an
// object not there, or a read refused after data went on, fails the restore with the database's
// media error and the library's code, no internal error; every session of it ends, so the record
// is put back and the next restores run. Killed at a call, the next restores run byte-exact.
TEST_F(Qx4RestoreFaults, ATransientStoreFaultCostsOneRetryOrFailsItsRestoreAlone) {
    enum Expect { Restored, Fails, Killed };
    struct Row {
        const char* what;
        int sessions;
        const char* faults;
        Expect expect;
    };
    const Row rows[] = {
        {"2 sessions, the open refused once", 2, "vlqBeginGetData:1:157", Restored},
        {"1 session, the open and the object refused once", 1, "vlqBeginGetData:1:157;vlqGetObj:2:-50",
         Restored},
        {"2 sessions, the opens refused for good", 2, "vlqBeginGetData:1-4:157", Fails},
        {"1 session, the object not there", 1, "vlqGetObj:1:2", Fails},
        {"1 session, a later read refused", 1, "vlqGetData:2:157", Fails},
        {"2 sessions, killed at the data", 2, "vlqGetData:1:kill", Killed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        bool exact = false;
        const size_t libraryBefore = kvztest::occurrences(db_->libraryLogs(), "9001E");
        const Result r = qx4Restore(row.sessions, row.faults, exact);
        EXPECT_EQ(r.output.find("9001E"), std::string::npos) << r.output;
        EXPECT_EQ(kvztest::occurrences(db_->libraryLogs(), "9001E"), libraryBefore) << db_->libraryLogs();
        if (row.expect == Restored) {
            EXPECT_EQ(r.code, 0) << r.output;
            EXPECT_TRUE(exact) << r.output;
        } else {
            EXPECT_NE(r.code, 0) << r.output;
            EXPECT_FALSE(exact);
        }
        if (row.expect == Fails) {
            EXPECT_NE(r.output.find("vendor code"), std::string::npos) << r.output;
        }
        if (row.expect != Killed) {
            EXPECT_EQ(record(), kInitial) << "the restore left its record";
        }
        if (row.expect != Restored) nextRestoresAreByteExact();
    }
    EXPECT_EQ(db_->kestel().output().find("9001E"), std::string::npos);
}

// A refused end of the store's read at a session's close: whether the restore then fails or comes
// back, its sessions end, the record is put back and the next restores run.
TEST_F(Qx4RestoreFaults, ARefusedCloseOfTheReadLeavesTheRecordPutBack) {
    bool exact = false;
    const Result r = qx4Restore(2, "vlqEndGetData:1:157", exact);
    EXPECT_TRUE((r.code != 0 && r.output.find("vendor code") != std::string::npos) || (r.code == 0 && exact))
        << r.output;
    EXPECT_EQ(record(), kInitial) << "the restore left its record";
    nextRestoresAreByteExact();
}

// Two restores of one database at once through the real library: a session that cannot join the
// restore in progress is kept out with 11; no restore gets the image from two sessions, one whose
// every session started gets it once, byte-exact; the record is put back after them.
TEST_F(Qx4RestoreFaults, TwoRestoresOfOneDatabaseAtOnceLeaveNoRecordThatKeepsTheNextOut) {
    struct Row {
        const char* what;
        std::vector<Plan> plans;
    };
    const Row rows[] = {
        {"one image, 2 and 1 sessions", {{kFirst, 2}, {kFirst, 1}}},
        {"one image, 2 and 2 sessions", {{kFirst, 2}, {kFirst, 2}}},
        {"two images, 2 and 2 sessions", {{kFirst, 2}, {kSecond, 2}}},
        {"two images, 1 and 3 sessions", {{kFirst, 1}, {kSecond, 3}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<Run> runs = atOnce(row.plans);
        for (size_t r = 0; r < runs.size(); ++r) {
            bool allStarted = true;
            int delivering = 0;
            for (size_t i = 0; i < runs[r].starts.size(); ++i) {
                EXPECT_TRUE(runs[r].starts[i] == 0 || runs[r].starts[i] == 11)
                    << r << " " << runs[r].starts[i];
                allStarted = allStarted && runs[r].starts[i] == 0;
                if (!runs[r].got[i].empty()) {
                    ++delivering;
                    EXPECT_TRUE(runs[r].got[i] == image(row.plans[r].ts))
                        << r << ": " << runs[r].got[i].size();
                }
            }
            EXPECT_LE(delivering, 1) << "restore " << r;
            if (allStarted) {
                EXPECT_EQ(delivering, 1) << "restore " << r;
            }
        }
        EXPECT_EQ(record(), kInitial);
    }
    for (int sessions : {1, 2}) {
        const std::vector<Run> next = atOnce({{kFirst, sessions}});
        int delivering = 0;
        for (size_t i = 0; i < next[0].got.size(); ++i) {
            EXPECT_EQ(next[0].starts[i], 0);
            if (!next[0].got[i].empty()) ++delivering;
        }
        EXPECT_EQ(delivering, 1) << sessions;
    }
    nextRestoresAreByteExact();
}

// `qx4 restore -n N` (its sessions on threads of one process) killed at a moment of its first seconds:
// at its start, at each session's start, place and opening, at the first buffer, half the image, the
// end of data and the first end, and at the store's sign-on, open and second read. After each the
// next two calm restores of that image and count come back byte-exact and are never kept out. CI
// runs a few rows; KVZ_RESTORE_KILL_SWEEP=1 runs every moment of 1 to 4 sessions (20 of 4), =4 those
// of 4 alone.
TEST_F(Qx4RestoreFaults, AQx4RestoreKilledAtAnyMomentCostsNoCalmRestore) {
    struct Moment {
        std::string name;
        std::string marker;  // a line of the session log, and how many of them since the start
        int count = 0;
        std::string faults;  // or a store fault that kills the process
    };
    auto momentsOf = [](int n) {
        std::vector<Moment> m{{"at its start", "", 0, ""}};
        for (int k = 1; k <= n; ++k) {
            const std::string s = "session " + std::to_string(k);
            m.push_back({s + "'s start", "sqluvint(): Set up vendor control block.", k, ""});
            m.push_back({s + "'s place", "tmp_rfile written #1", k, ""});
            m.push_back({s + " opened", "sqluvint(): return 0", k, ""});
        }
        m.push_back({"the first buffer", "sqluvget(): return 0", 1, ""});
        m.push_back({"half the image", "sqluvget(): return 0", 7, ""});
        m.push_back({"the end of data", "sqluvget(): return 2", 1, ""});
        m.push_back({"the first end", "sqluvend(): return", 1, ""});
        m.push_back({"the store's sign-on", "", 0, "vlqInit:1:kill"});
        m.push_back({"the store's open", "", 0, "vlqBeginGetData:1:kill"});
        m.push_back({"the store's second read", "", 0, "vlqGetData:2:kill"});
        return m;
    };
    struct Row {
        int sessions;
        Moment moment;
    };
    std::vector<Row> rows;
    if (const char* sweep = std::getenv("KVZ_RESTORE_KILL_SWEEP")) {
        // "1": 1 to 4 sessions; a count from 2 to 4: that count alone.
        const int only = std::atoi(sweep);
        for (int n = only > 1 && only <= 4 ? only : 1; n <= (only > 1 && only <= 4 ? only : 4); ++n)
            for (const Moment& m : momentsOf(n)) rows.push_back({n, m});
    } else {
        for (const char* name : {"session 1's place", "session 2's start", "half the image"})
            for (const Moment& m : momentsOf(2))
                if (m.name == name) rows.push_back({2, m});
        for (const Moment& m : momentsOf(3))
            if (m.name == "session 1 opened") rows.push_back({3, m});
    }
    int reached = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.sessions) + " sessions, killed at " + row.moment.name);
        const size_t before =
            row.moment.marker.empty() ? 0 : kvztest::occurrences(db_->libraryLogs(), row.moment.marker);
        const std::string into = db_->kestel().file("killed-" + std::to_string(++restores_));
        std::vector<std::string> env{"KVZ_NONE=1"};
        if (!row.moment.faults.empty()) env = {"VRQ_FAULTS=" + row.moment.faults};
        auto p = db_->startQx4({"restore", "SAMPLE", "-t", ts_, "-n", std::to_string(row.sessions), "-b",
                                "65536", "--into", into},
                               env, into + ".out");
        kvztest::EndsOnExit guard(p, true);
        if (!row.moment.faults.empty()) {
            // The fault kills the restore itself.
            EXPECT_TRUE(kvztest::waitUntil([&] { return p.tryWait().has_value(); }));
        } else if (!row.moment.marker.empty()) {
            // The moment, or the restore's end when it never comes (a restore of fewer buffers).
            std::optional<int> ended;
            EXPECT_TRUE(kvztest::waitUntil([&] {
                return kvztest::occurrences(db_->libraryLogs(), row.moment.marker) >=
                           before + static_cast<size_t>(row.moment.count) ||
                       (ended = p.tryWait()).has_value();
            }));
            if (!ended) ++reached;
        }
        kvztest::killGroup(p.pid());
        kvztest::endChild(p, SIGKILL, true);
        for (int calm = 1; calm <= 2; ++calm) {
            bool exact = false;
            const Result r = qx4Restore(row.sessions, "", exact);
            EXPECT_EQ(r.code, 0) << "calm restore " << calm << ": " << r.output;
            EXPECT_TRUE(exact) << "calm restore " << calm;
            EXPECT_EQ(r.output.find("vendor code 11"), std::string::npos) << r.output;
            EXPECT_EQ(record(), kInitial) << "calm restore " << calm;
        }
    }
    std::cout << "[ KILLED   ] " << rows.size() << " restores, " << reached
              << " at a moment of the session log\n";
}

}  // namespace
}  // namespace e2e
