// The database vendor entries over the real backup library, without a service: argument checks,
// the restore-state bookkeeping of parallel sessions, return codes and descriptions.
#include "dbvendor/qx4-sqluv.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbvendor/trace-dump.h"
#include "platform/os/process.h"
#include "tests/support/program-run.h"
#include "tests/support/temp-dir.h"
#include "tests/support/terminal-child.h"
#include "tests/support/wait.h"

using namespace kvzvendor;

extern int g_queries;

namespace {

const std::string kTs = "20261213215907";

class Sqluv : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TEMP", temp_.path().c_str(), 1);
        ::setenv("QX4_DIAGPATH", diag_.path().c_str(), 1);
        ::unsetenv("ZOLT_PROFILE");
        restoreFlags() = RestoreSessionFlags{0, 0, 0, 0};
    }
    void TearDown() override {
        ::unsetenv("TEMP");
        ::unsetenv("QX4_DIAGPATH");
    }

    // One session start with the texts of the row.
    struct Start {
        char action[2] = "W";
        std::string alias = "SAMPLE", dbname = "SAMPLE", instance = "inst", ts = "20261213215907", seq = "1",
                    type = "0";
        uint16_t sessions = 1;
        int16_t node = 0;
    };
    // A restore's session start of `sessions` sessions.
    static Start restoreStart(uint16_t sessions) {
        Start s;
        s.action[0] = 'R';
        s.sessions = sessions;
        return s;
    }
    int start(Start s, SessionInitOutput& out, ReturnCode& rc) {
        QX4SessionInfo info{};
        info.action = s.action;
        info.alias = s.alias.data();
        info.dbname = s.dbname.data();
        info.qx4instance = s.instance.data();
        info.timestamp = s.ts.data();
        info.sequence = s.seq.data();
        info.type = s.type.data();
        info.nodeNum = s.node;
        SessionInitInput in{};
        in.QX4_session = &info;
        in.num_sessions = s.sessions;
        return sqluvint(&in, &out, &rc);
    }
    RestoreSessionFlags fileState() const {
        RestoreSessionFlags r{-9, -9, -9, -9};
        DecodeRestoreState(kvztest::readFile(temp_.file(".kvzqx4_res.inst.SAMPLE")), r);
        return r;
    }

    kvztest::TempDir temp_{"kvz-sqluv-temp"};
    kvztest::TempDir diag_{"kvz-sqluv-diag"};
};

TEST_F(Sqluv, UnsafeNamesAreRefusedBeforeAnyFileIsNamed) {
    struct Row {
        const char* field;
        const char* value;
    };
    for (const Row& row : {Row{"alias", "a/b"}, Row{"alias", ".x"}, Row{"dbname", "../d"},
                           Row{"instance", "/i"}, Row{"timestamp", "1/2"}, Row{"timestamp", ".."}}) {
        Start s;
        std::string* target = std::strcmp(row.field, "alias") == 0      ? &s.alias
                              : std::strcmp(row.field, "dbname") == 0   ? &s.dbname
                              : std::strcmp(row.field, "instance") == 0 ? &s.instance
                                                                        : &s.ts;
        *target = row.value;
        s.action[0] = 'R';
        SessionInitOutput out{};
        ReturnCode rc{};
        EXPECT_EQ(start(s, out, rc), 4) << row.field << " " << row.value;
        EXPECT_STREQ(rc.description, "Invalid argument");
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

TEST_F(Sqluv, InvalidActionRunsTheLibraryInitAndClearsTheOutput) {
    Start s;
    s.action[0] = 'X';
    SessionInitOutput out{reinterpret_cast<VendorSessionInfo*>(1), reinterpret_cast<void*>(1),
                          reinterpret_cast<void*>(1)};
    ReturnCode rc{};
    EXPECT_EQ(start(s, out, rc), 4);
    EXPECT_EQ(rc.return_code, 4);
    EXPECT_STREQ(rc.description, "Invalid argument");
    EXPECT_EQ(out.vendor_session, nullptr);
    EXPECT_EQ(out.pVendorCB, nullptr);
    EXPECT_EQ(out.reserve, nullptr);
}

TEST_F(Sqluv, UnwritableDiagnosticsDirectory) {
    ::setenv("QX4_DIAGPATH", diag_.file("missing").c_str(), 1);
    const int before = g_queries;
    SessionInitOutput out{};
    ReturnCode rc{};
    EXPECT_EQ(start(Start{}, out, rc), 11);
    EXPECT_STREQ(rc.description, "QX4DIAGPATH set but not valid");
    EXPECT_EQ(g_queries, before + 1);  // the backup's first log was asked for all the same
}

TEST_F(Sqluv, OpenFailuresCarryTheLibraryTextCutTo29) {
    SessionInitOutput out{};
    ReturnCode rc{};
    EXPECT_EQ(start(Start{}, out, rc), 2);  // 7012: no profile
    EXPECT_EQ(std::strlen(rc.description), 29u);
    EXPECT_EQ(std::string(rc.description),
              std::string("int(open):BLAPI-00010: The environment").substr(0, 29));
    EXPECT_EQ(out.pVendorCB, nullptr);
    struct Row {
        int32_t okr;
        int32_t vendor;
    };
    for (const Row& row :
         {Row{7011, 2}, Row{7013, 3}, Row{6999, 3}, Row{7000, 6}, Row{7010, 9}, Row{7008, 25}})
        EXPECT_EQ(OpenCode(row.okr), row.vendor) << row.okr;
}

TEST_F(Sqluv, SessionLogKeepsTheFirstTimeStamp) {
    const std::string before = SessionLogName();
    Start s;
    s.action[0] = 'X';
    SessionInitOutput out{};
    ReturnCode rc{};
    start(s, out, rc);
    const std::string first = SessionLogName();
    // Run alone (as ctest runs each case), this start made the log.
    const bool made = before.empty();
    if (made) {
        EXPECT_EQ(first, diag_.path() + "/kvzqx4_log.20261213215907");
    }
    s.ts = "20270101000000";
    start(s, out, rc);
    EXPECT_EQ(SessionLogName(), first);
    EXPECT_FALSE(std::filesystem::exists(diag_.path() + "/kvzqx4_log.20270101000000"));
    if (made) {
        EXPECT_NE(kvztest::readFile(first).find("Action is neither read nor write!"), std::string::npos);
    }
}

TEST_F(Sqluv, ParallelRestoreSessionsShareOneReaderAndResetTheStateAtTheLastEnd) {
    // The reading session stands in as a count of this process: without a service no session
    // opens the library.
    const std::string path = temp_.file(".kvzqx4_res.inst.SAMPLE");
    RestoreSessionCount reader;
    bool active = false;
    std::string why;
    ASSERT_EQ(reader.open(path, {kTs, 3, 1}, "test", active, why), 0) << why;
    EXPECT_TRUE(active);
    EXPECT_EQ(fileState().sequence, 1);
    Start s = restoreStart(3);
    ReturnCode rc{};
    SessionInitOutput outs[2] = {};
    for (auto& out : outs) {
        s.seq = &out == outs ? "2" : "3";
        ASSERT_EQ(start(s, out, rc), 0);
        ASSERT_NE(out.pVendorCB, nullptr);
        EXPECT_EQ(static_cast<VendorCB*>(out.pVendorCB)->okr_th, -1);
        EXPECT_EQ(out.vendor_session->num_objects_in_backup, 1);
    }
    EXPECT_EQ(fileState().sequence, 3);

    char buffer[8] = "abcdefg";
    DataBuffer data{0, 8, 5, buffer, nullptr};
    EXPECT_EQ(sqluvget(outs[0].pVendorCB, &data, &rc), 22);
    EXPECT_EQ(data.dataptr, nullptr);
    EXPECT_EQ(data.actual_buff_size, 0);
    EXPECT_STREQ(rc.description, "");

    void* const first = outs[0].pVendorCB;
    EXPECT_EQ(sqluvend(0, outs[0].pVendorCB, &outs[0], &rc), 0);
    EXPECT_EQ(outs[0].pVendorCB, nullptr);
    EXPECT_EQ(fileState().counter, 1);
    EXPECT_EQ(fileState().sequence, 3);
    // A second end of the same block is refused and counts nothing.
    SessionInitOutput again{};
    EXPECT_EQ(sqluvend(0, first, &again, &rc), QX4_VENDOR_INVALID);
    EXPECT_STREQ(rc.description, "Invalid argument");
    EXPECT_EQ(fileState().counter, 1);
    EXPECT_EQ(sqluvend(1, outs[1].pVendorCB, &outs[1], &rc), 0);  // an abort of a restore is fine
    EXPECT_EQ(fileState().counter, 2);
    reader.end();
    const RestoreSessionFlags reset = fileState();
    EXPECT_EQ(reset.sequence, 0);
    EXPECT_EQ(reset.num_backobj, 1);
    EXPECT_EQ(reset.counter, 0);
    EXPECT_EQ(reset.guard, 0);
    EXPECT_EQ(restoreFlags().sequence, 0);
}

TEST_F(Sqluv, AnActiveRestoreEndCountsToo) {
    // One session: its own end brings the counter to the session count and resets the file, so the
    // next restore of the alias reads again.
    auto* cb = new VendorCB{};
    SafeStrCopy(cb->action, "R", 2);
    cb->num_sessions = 1;
    cb->okr_th = -1;
    SafeStrCopy(cb->restoreStatePath, temp_.file(".kvzqx4_res.inst.SAMPLE").c_str(),
                sizeof cb->restoreStatePath);
    RestoreSessionCount session;
    std::string why;
    ASSERT_EQ(session.open(cb->restoreStatePath, {kTs, 1, 1}, "test", cb->active, why), 0) << why;
    session.handOver(*cb);
    VendorBlockGiven(cb);
    cb->active = false;  // no storage session to close without a service
    EXPECT_EQ(fileState().sequence, 1);
    SessionInitOutput out{};
    ReturnCode rc{};
    EXPECT_EQ(sqluvend(0, cb, &out, &rc), 0);
    EXPECT_EQ(fileState().sequence, 0);
    EXPECT_EQ(fileState().num_backobj, 1);
}

// A block with a storage handle the library does not know.
VendorCB* activeBlock(const char* action) {
    auto* cb = new VendorCB{};
    SafeStrCopy(cb->action, action, 2);
    SafeStrCopy(cb->alias, "SAMPLE", 9);
    SafeStrCopy(cb->dbname, "SAMPLE", 9);
    SafeStrCopy(cb->firstLog, "N/A", 13);
    SafeStrCopy(cb->lastLog, "N/A", 13);
    SafeStrCopy(cb->objectName, "inst.SAMPLE.NODE0000.1.1", sizeof cb->objectName);
    cb->okr_th = 42;
    cb->active = true;
    cb->num_sessions = 1;
    VendorBlockGiven(cb);
    return cb;
}

TEST_F(Sqluv, TransferCodesAndEmptyBuffers) {
    VendorCB* cb = activeBlock("B");
    char buffer[16] = {};
    ReturnCode rc{};
    DataBuffer empty{0, 0, 9, buffer, nullptr};
    EXPECT_EQ(sqluvput(cb, &empty, &rc), 0);
    EXPECT_EQ(sqluvget(cb, &empty, &rc), 0);
    EXPECT_EQ(empty.actual_buff_size, 0);
    DataBuffer data{0, 16, 0, buffer, nullptr};
    EXPECT_EQ(sqluvput(cb, &data, &rc), 12);  // 7040: not a session of the library
    EXPECT_EQ(std::strlen(rc.description), 29u);
    EXPECT_EQ(sqluvget(cb, &data, &rc), 12);
    struct Row {
        int32_t okr;
        int32_t bytes;
        int32_t write;
        int32_t read;
    };
    for (const Row& row : {Row{7041, 0, 23, 2}, Row{7042, 0, 25, 2}, Row{7043, 0, 18, 2}, Row{7044, 0, 4, 2},
                           Row{7061, 0, 2, 22}, Row{7062, 5, 2, 23}, Row{7063, 0, 2, 25}, Row{7064, 0, 2, 13},
                           Row{7065, 0, 2, 4}, Row{7099, 0, 2, 2}}) {
        EXPECT_EQ(WriteCode(row.okr), row.write) << row.okr;
        EXPECT_EQ(ReadCode(row.okr, row.bytes), row.read) << row.okr;
    }
    delete cb;
}

TEST_F(Sqluv, EndOutcomes) {
    struct Row {
        const char* what;
        const char* action;
        int32_t endAction;
        bool logWritable;
        int32_t code;
        const char* recorded;  // the close result in the record, none when no record
    };
    for (const Row& row : {Row{"failed close, commit", "B", 0, true, 17, "|1\n"},
                           Row{"failed close, abort", "B", 1, true, 29, "|1\n"},
                           Row{"log not writable", "B", 0, false, 17, nullptr}}) {
        std::filesystem::remove_all(diag_.path());
        std::filesystem::create_directories(diag_.path());
        ::setenv("QX4_DIAGPATH", row.logWritable ? diag_.path().c_str() : diag_.file("none").c_str(), 1);
        VendorCB* cb = activeBlock(row.action);
        SessionInitOutput out{reinterpret_cast<VendorSessionInfo*>(1), cb, nullptr};
        ReturnCode rc{};
        EXPECT_EQ(sqluvend(row.endAction, cb, &out, &rc), row.code) << row.what;
        EXPECT_EQ(out.pVendorCB, nullptr);
        EXPECT_EQ(out.vendor_session, nullptr);
        if (row.recorded) {
            EXPECT_NE(std::string(rc.description).find("ZUQ7020E"), std::string::npos) << rc.description;
            const std::string log = kvztest::readFile(diag_.file("qx4recovery.SAMPLE.NODE0000.backup.log"));
            ASSERT_GE(log.size(), 3u) << row.what;
            EXPECT_EQ(log.substr(log.size() - 3), row.recorded) << row.what;
        } else {
            EXPECT_STREQ(rc.description, "") << row.what;
        }
    }
}

// An end without a block (a database that ends a session whose start failed) is refused, with or
// without a return record, and touches no restore.
TEST_F(Sqluv, AnEndWithoutABlockIsRefused) {
    const std::string path = temp_.file(".kvzqx4_res.inst.SAMPLE");
    const RestoreSessionFlags raised{1, 1, 0, 0};
    ASSERT_EQ(WriteRestoreState(&raised, path), 0);
    const std::string before = kvztest::readFile(path);
    for (int32_t action : {0, 1}) {
        SessionInitOutput out{};
        ReturnCode rc{};
        EXPECT_EQ(sqluvend(action, nullptr, &out, &rc), QX4_VENDOR_INVALID);
        EXPECT_STREQ(rc.description, "Invalid argument");
        EXPECT_EQ(sqluvend(action, nullptr, nullptr, nullptr), QX4_VENDOR_INVALID);
    }
    EXPECT_EQ(kvztest::readFile(path), before);
}

TEST_F(Sqluv, DeleteAnswersSuccessAndLeavesTheText) {
    ReturnCode rc{};
    rc.return_code = 9;
    std::strcpy(rc.description, "as given");
    EXPECT_EQ(sqluvdel(nullptr, nullptr, &rc), 0);
    EXPECT_EQ(rc.return_code, 0);
    EXPECT_STREQ(rc.description, "as given");
}

}  // namespace

// A child of this program that does `mode` to the restore state of TEMP: "open" keeps one session
// of a 1-session restore open, "open two" session 1 of a 2-session restore, "ended" opens and ends session 1
// of a 2-session restore, "failed start" runs a two-session restore whose first start fails (no profile) and
// opens no second one. It prints "restore child ready" and lives until the file `release` is there (bounded);
// the guard kills it on every way out of the test.
std::unique_ptr<kvztest::TerminalChild> restoreChild(const std::string& mode, const std::string& temp,
                                                     const std::string& diag, const std::string& release) {
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return nullptr;
    auto child = std::make_unique<kvztest::TerminalChild>(
        std::vector<std::string>{self, "--gtest_filter=Sqluv.RestoreChild"},
        std::vector<std::string>{"KVZ_RESTORE_CHILD=" + mode, "KVZ_RESTORE_CHILD_TEMP=" + temp,
                                 "KVZ_RESTORE_CHILD_DIAG=" + diag, "KVZ_RESTORE_CHILD_RELEASE=" + release},
        kvztest::TerminalChild::Mode::NoTerminal);
    if (!child->waitFor("restore child ready", kvztest::kHangGuard)) return nullptr;
    return child;
}

TEST_F(Sqluv, RestoreChild) {
    const char* mode = std::getenv("KVZ_RESTORE_CHILD");
    if (!mode) GTEST_SKIP() << "runs as a child of the restore-state cases";
    ::setenv("TEMP", std::getenv("KVZ_RESTORE_CHILD_TEMP"), 1);
    ::setenv("QX4_DIAGPATH", std::getenv("KVZ_RESTORE_CHILD_DIAG"), 1);
    const std::string path = std::string(std::getenv("TEMP")) + "/.kvzqx4_res.inst.SAMPLE";
    RestoreSessionCount session;
    bool active = false;
    std::string why;
    if (std::string(mode) == "open") {
        ASSERT_EQ(session.open(path, {kTs, 1, 1}, "child", active, why), 0) << why;
    } else if (std::string(mode) == "open two") {
        ASSERT_EQ(session.open(path, {kTs, 2, 1}, "child", active, why), 0) << why;
    } else if (std::string(mode) == "ended") {
        ASSERT_EQ(session.open(path, {kTs, 2, 1}, "child", active, why), 0) << why;
        session.end();
    } else {
        const Start s = restoreStart(2);
        SessionInitOutput out{};
        ReturnCode rc{};
        ASSERT_EQ(start(s, out, rc), 2) << rc.description;
    }
    std::cout << "restore child ready" << std::endl;
    kvztest::waitUntil([] { return std::filesystem::exists(std::getenv("KVZ_RESTORE_CHILD_RELEASE")); });
}

// What a restore's start finds, left by other processes, living or gone: a record of the previous
// version is no restore (this start begins a restore and reaches the library, whose failed open then
// ends its place); a restore whose sessions all ended, or whose first start failed, left the record
// put back: a start of any number begins; a session open in a living process keeps a restore that
// cannot belong to it out (ZUQ1226E, the record unchanged), and a second start of its own number;
// a sibling of another number joins it (inactive).
TEST_F(Sqluv, ARestoreStartTakesOverJoinsOrIsKeptOutByWhatOthersLeft) {
    const std::string path = temp_.file(".kvzqx4_res.inst.SAMPLE");
    const std::string release = temp_.file("release");
    struct Row {
        const char* what;
        const char* child;         // what a child did first, none when no child
        bool childStays;           // the child lives on while this restore starts (else it has ended)
        RestoreSessionFlags left;  // what is in the file before this start (child: expected)
        uint16_t sessions;         // of this restore
        const char* seq;           // this session's number
        int code;                  // of this start: 2 reached the library, 0 inactive, 11 kept out
        RestoreSessionFlags after;
        const char* text = "";  // the start of the kept-out text
    };
    const Row rows[] = {
        {"sessions that died", nullptr, false, {2, 1, 1, 0}, 2, "1", 2, {0, 1, 0, 0}},
        {"a living process whose restore failed at its start: its second session",
         "failed start",
         true,
         {0, 1, 0, 0},
         2,
         "2",
         0,
         {0, 1, 0, 0}},
        {"a session open in a living process: another count",
         "open",
         true,
         {1, 1, 0, 0},
         2,
         "1",
         11,
         {1, 1, 0, 0},
         "a restore runs: retry at end"},
        {"session 1 of 2 open in a living process: session 2 joins",
         "open two",
         true,
         {1, 1, 0, 0},
         2,
         "2",
         0,
         {2, 1, 1, 0}},
        {"session 1 of 2 open in a living process: session 1 again is kept out",
         "open two",
         true,
         {1, 1, 0, 0},
         2,
         "1",
         11,
         {1, 1, 0, 0},
         "a restore runs: retry at end"},
        {"session 1 ended, its process living: a restore of another count begins",
         "ended",
         true,
         {0, 1, 0, 0},
         1,
         "1",
         2,
         {0, 1, 0, 0}},
        {"session 1 ended, its process gone: a restore of another count begins",
         "ended",
         false,
         {0, 1, 0, 0},
         1,
         "1",
         2,
         {0, 1, 0, 0}},
        {"session 1 ended, its process gone: session 2 begins afresh",
         "ended",
         false,
         {0, 1, 0, 0},
         2,
         "2",
         0,
         {0, 1, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(path);
        std::filesystem::remove(release);
        std::unique_ptr<kvztest::TerminalChild> child;
        if (row.child) {
            child = restoreChild(row.child, temp_.path(), diag_.path(), release);
            ASSERT_TRUE(child);
            if (!row.childStays) {
                kvztest::writeFile(release, "");
                EXPECT_EQ(child->wait(kvztest::kHangGuard), 0) << child->output();
            }
        } else {
            ASSERT_EQ(WriteRestoreState(&row.left, path), 0);
        }
        const RestoreSessionFlags found = fileState();
        EXPECT_TRUE(found.sequence == row.left.sequence && found.counter == row.left.counter &&
                    found.guard == 0)
            << found.sequence << " " << found.counter << " " << found.guard;
        Start s = restoreStart(row.sessions);
        s.seq = row.seq;
        SessionInitOutput out{};
        ReturnCode rc{};
        EXPECT_EQ(start(s, out, rc), row.code) << rc.description;
        if (row.code == 11) {
            EXPECT_EQ(std::string(rc.description).rfind(row.text, 0), 0u) << rc.description;
            // The session log lies in the folder of the process's first session start, maybe gone.
            const std::string log = kvztest::readFile(SessionLogName());
            if (std::filesystem::exists(SessionLogName())) {
                EXPECT_NE(log.find("ZUQ1226E: A restore is kept out: the restore state file '" + path + "'"),
                          std::string::npos);
            }
        }
        if (out.pVendorCB) {
            EXPECT_EQ(static_cast<VendorCB*>(out.pVendorCB)->okr_th, -1);
            char buffer[8] = {};
            DataBuffer data{0, 8, 0, buffer, nullptr};
            EXPECT_EQ(sqluvget(out.pVendorCB, &data, &rc), 22);
            EXPECT_EQ(sqluvend(0, out.pVendorCB, &out, &rc), 0);
        }
        const RestoreSessionFlags after = fileState();
        EXPECT_TRUE(after.sequence == row.after.sequence && after.counter == row.after.counter &&
                    after.guard == 0)
            << after.sequence << " " << after.counter << " " << after.guard;
        EXPECT_EQ(OpenRestoreSessions(path), 0);
        if (child) {
            kvztest::writeFile(release, "");
            EXPECT_EQ(child->wait(kvztest::kHangGuard), 0) << child->output();
        }
    }
}

// Every way a restore session starts or ends goes through its place in its restore: a start that
// fails, before or after it took its place, ends a place of its restore; either end action ends it;
// the record is put back when no session of the restore lives, whether they ran at once or one after
// another.
TEST_F(Sqluv, EveryRestoreSessionStartAndEndGoesThroughItsPlace) {
    const std::string path = temp_.file(".kvzqx4_res.inst.SAMPLE");
    auto clean = [&](const char* what) {
        EXPECT_EQ(OpenRestoreSessions(path), 0) << what;
        const RestoreSessionFlags f = fileState();
        EXPECT_TRUE(f.sequence == 0 && f.num_backobj == 1 && f.counter == 0 && f.guard == 0)
            << what << ": " << f.sequence << " " << f.num_backobj << " " << f.counter << " " << f.guard;
        EXPECT_EQ(kvztest::readFile(path).size(), 16u) << what;
    };
    auto inProgress = [&](const char* what, int32_t started, int32_t ended) {
        const RestoreSessionFlags f = fileState();
        EXPECT_TRUE(f.sequence == started && f.counter == ended && f.guard == 0)
            << what << ": " << f.sequence << " " << f.counter << " " << f.guard;
    };
    Start s = restoreStart(2);
    Start second = s;
    second.seq = "2";
    SessionInitOutput out{};
    ReturnCode rc{};
    // Session 1 of two fails in okropen (no profile): nothing lives, the record is put back; its
    // sibling begins afresh and ends.
    EXPECT_EQ(start(s, out, rc), 2) << rc.description;
    clean("the open failed");
    ASSERT_EQ(start(second, out, rc), 0) << rc.description;
    inProgress("its sibling", 1, 0);
    EXPECT_EQ(sqluvend(1, out.pVendorCB, &out, &rc), 0);
    clean("the open failed, its sibling ended");
    // The object name does not fit: the start fails after it took its place, both sessions alike.
    for (const char* seq : {"1", "2"}) {
        Start longName = s;
        longName.seq = seq;
        longName.ts = std::string(600, '7');
        EXPECT_EQ(start(longName, out, rc), 11);
        EXPECT_STREQ(rc.description, "Object name too long");
    }
    clean("the name did not fit");
    // A start that throws after it took its place, then its sibling.
    for (uint32_t session = 1; session <= 2; ++session) {
        try {
            RestoreSessionCount place;
            bool active = false;
            std::string why;
            ASSERT_EQ(place.open(path, {kTs, 2, session}, "test", active, why), 0) << why;
            EXPECT_EQ(active, session == 1);
            EXPECT_EQ(OpenRestoreSessions(path), 1);
            throw std::runtime_error("abandoned");
        } catch (const std::runtime_error&) {
        }
    }
    clean("the starts were abandoned");
    // A start that fails before it took its place (the diagnostics folder) ends one as well.
    ::setenv("QX4_DIAGPATH", temp_.file("missing").c_str(), 1);
    EXPECT_EQ(start(s, out, rc), 11);
    EXPECT_STREQ(rc.description, "QX4DIAGPATH set but not valid");
    ::setenv("QX4_DIAGPATH", diag_.path().c_str(), 1);
    clean("the diagnostics folder failed");

    // Beside the reading session (a place of this process standing for it): an inactive one ended by
    // a commit and by an abort, a failed start of an inactive one; at once and one after another.
    for (int32_t endAction : {0, 1}) {
        SCOPED_TRACE(endAction);
        for (bool inTurn : {false, true}) {
            SCOPED_TRACE(inTurn ? "one after another" : "at once");
            RestoreSessionCount reader;
            bool active = false;
            std::string why;
            ASSERT_EQ(reader.open(path, {kTs, 3, 1}, "test", active, why), 0) << why;
            ASSERT_TRUE(active);
            if (inTurn) {
                reader.end();
                clean("its only live session ended");
            }
            Start three = s;
            three.sessions = 3;
            three.seq = "2";
            ASSERT_EQ(start(three, out, rc), 0) << rc.description;
            EXPECT_EQ(static_cast<VendorCB*>(out.pVendorCB)->okr_th, -1);
            inProgress("session 2 started", inTurn ? 1 : 2, 0);
            EXPECT_EQ(sqluvend(endAction, out.pVendorCB, &out, &rc), 0);
            if (!inTurn) inProgress("session 2 ended", 2, 1);
            ::setenv("QX4_DIAGPATH", temp_.file("missing").c_str(), 1);
            three.seq = "3";
            EXPECT_EQ(start(three, out, rc), 11) << "an inactive start that fails ends its place";
            ::setenv("QX4_DIAGPATH", diag_.path().c_str(), 1);
            if (!inTurn) {
                inProgress("session 3 failed", 3, 2);
                reader.end();
            }
            clean(inTurn ? "all three ended one after another" : "all three ended at once");
        }
    }
}

// The restore state belongs to one instance's database: a restore of the same alias in another
// instance starts its own record (its first session reads the image) and leaves the other alone.
TEST_F(Sqluv, TheRestoreStateIsKeptPerInstanceAndAlias) {
    const std::string mine = temp_.file(".kvzqx4_res.inst.SAMPLE");
    RestoreSessionCount underWay;  // a restore of "inst" under way
    bool active = false;
    std::string why;
    ASSERT_EQ(underWay.open(mine, {kTs, 2, 1}, "test", active, why), 0) << why;
    Start s = restoreStart(2);
    s.seq = "2";
    SessionInitOutput out{};
    ReturnCode rc{};
    EXPECT_EQ(start(s, out, rc), 0) << rc.description;  // a further session of that restore
    EXPECT_EQ(fileState().sequence, 2);
    void* inactive = out.pVendorCB;

    s.instance = "inst2";
    s.seq = "1";
    SessionInitOutput other{};
    EXPECT_EQ(start(s, other, rc), 2) << "the first session of its own restore reaches the library";
    EXPECT_EQ(fileState().sequence, 2);
    EXPECT_EQ(fileState().counter, 0);
    EXPECT_TRUE(std::filesystem::exists(temp_.file(".kvzqx4_res.inst2.SAMPLE")));
    if (other.pVendorCB) sqluvend(0, other.pVendorCB, &other, &rc);
    if (inactive) sqluvend(0, inactive, &out, &rc);
    underWay.end();
}

// A restore whose temporary folder is missing has no state to share: it fails at once instead of
// letting every session read the image.
TEST_F(Sqluv, ARestoreWithoutItsTemporaryFolderFails) {
    ::setenv("TEMP", temp_.file("missing").c_str(), 1);
    const Start s = restoreStart(2);
    for (int session = 0; session < 2; ++session) {
        SessionInitOutput out{};
        ReturnCode rc{};
        EXPECT_EQ(start(s, out, rc), 11);
        EXPECT_STREQ(rc.description, "TEMP set but not valid!");
        EXPECT_EQ(out.pVendorCB, nullptr);
    }
    EXPECT_FALSE(std::filesystem::exists(temp_.file("missing")));
}

// A restore-state file that is there but cannot be used (a folder in its place, a planted link,
// another user's file) fails every session start at once with code 11 and the file's name, instead
// of letting every session take itself for the first; what lies there is left as it was.
TEST_F(Sqluv, AnUnusableRestoreStateFileFailsTheStartAndNamesIt) {
    const std::string path = temp_.file(".kvzqx4_res.inst.SAMPLE");
    const std::string target = temp_.file("target");
    const std::string initial("\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16);
    struct Row {
        const char* what;
        std::function<bool()> make;  // false: the row cannot be made here
        std::function<bool()> intact;
    };
    const Row rows[] = {
        {"a folder", [&] { return std::filesystem::create_directory(path); },
         [&] { return std::filesystem::is_directory(path); }},
        {"a link",
         [&] {
             kvztest::writeFile(target, "precious");
             std::filesystem::create_symlink(target, path);
             return true;
         },
         [&] { return std::filesystem::is_symlink(path) && kvztest::readFile(target) == "precious"; }},
        // A restore once run by another user (root, say) in a shared folder leaves one.
        {"another user's file",
         [&] {
             kvztest::writeFile(path, initial);
             return ::chown(path.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0;
         },
         [&] { return kvztest::readFile(path) == initial; }},
    };
    for (const Row& row : rows) {
        std::filesystem::remove(path);
        std::filesystem::remove(target);
        if (!row.make()) {
            std::cout << "[ SKIPPED  ] " << row.what << ": cannot give a file away without CAP_CHOWN\n";
            continue;
        }
        const Start s = restoreStart(3);
        for (int session = 0; session < 2; ++session) {
            SessionInitOutput out{};
            ReturnCode rc{};
            EXPECT_EQ(start(s, out, rc), 11) << row.what;
            EXPECT_STREQ(rc.description, ".kvzqx4_res.inst.SAMPLE") << row.what;
            EXPECT_EQ(out.pVendorCB, nullptr) << row.what;
        }
        EXPECT_EQ(restoreFlags().sequence, 0) << row.what;
        EXPECT_TRUE(row.intact()) << row.what;
    }
    std::filesystem::remove(path);
}

// Each trace line of a session start names the line of the statement that wrote it. Runs in a
// child process of its own: the session log is made once per process, in the first test's folder.
TEST_F(Sqluv, TraceLinesNameTheirOwnSourceLines) {
    if (!std::getenv("KVZ_TRACE_LINES_CHILD")) {
        char self[4096] = {};
        ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
        const kvztest::ProgramResult child = kvztest::runProgram(
            self, {"--gtest_filter=Sqluv.TraceLinesNameTheirOwnSourceLines"},
            {"KVZ_TRACE_LINES_CHILD=1", "TEMP=" + temp_.path(), "QX4_DIAGPATH=" + diag_.path()},
            temp_.path());
        EXPECT_EQ(child.code, 0) << child.out << child.err;
        EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
        return;
    }
    Start s;
    s.action[0] = 'X';
    SessionInitOutput out{};
    ReturnCode rc{};
    EXPECT_EQ(start(s, out, rc), 4);
    const std::string log = kvztest::readFile(SessionLogName());
    auto lineOf = [&](const std::string& text) {
        const size_t at = log.find(": sqluvint(): " + text);
        if (at == std::string::npos) return std::string("(missing)");
        const size_t colon = log.rfind(':', at - 1);
        const size_t before = log.rfind("qx4-sqluv.cpp:", colon);
        return before == std::string::npos ? std::string("(no position)") : log.substr(before, at - before);
    };
    const std::string first = lineOf("Set up vendor control block.");
    const std::string second = lineOf("Prepare input for okrinit().");
    const std::string third = lineOf("Action is neither read nor write!");
    EXPECT_EQ(first.rfind("qx4-sqluv.cpp:", 0), 0u) << log;
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);
    EXPECT_NE(first, third);
}
