// Restore-state file, object names, log names and recovery-log records of the database front end.
#include "dbvendor/qx4-util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dbvendor/trace-dump.h"
#include "platform/qx4db/qx4app.h"
#include "tests/support/okr-host.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

using namespace kvzvendor;

// The configuration query of the database, scripted by the tests (found by dlsym in this program).
std::string g_firstActiveLog = "S0000123.LOG";
// Set to false, the scripted query still reports success through both status and return value but
// writes no log name, so the caller's buffer keeps what it held.
bool g_answer = true;
int g_queries = 0;
// C linkage keeps the symbol name unmangled and default visibility keeps it exported; a lookup by
// dlsym needs both.
extern "C" __attribute__((visibility("default"))) int sqlfxdb(const char*, uint16_t count,
                                                              Qx4CfgEntry* entries, Qx4SqlStatus* status) {
    ++g_queries;
    status->sqlcode = 0;
    // Only a request for exactly one entry with this token is answered. The limit of 13 holds a
    // 12-character name such as S0000123.LOG and its terminator.
    if (g_answer && count == 1 && entries[0].token == QX4_CFG_FIRST_ACTIVE_LOG)
        SafeStrCopy(entries[0].ptrvalue, g_firstActiveLog.c_str(), 13);
    return 0;
}

namespace {

// Value-initialised, so fields not set here are zero. Alias and database name differ on purpose:
// an expected string shows which of the two the code picked.
VendorCB block(const char* action) {
    VendorCB cb{};
    SafeStrCopy(cb.action, action, sizeof cb.action);
    SafeStrCopy(cb.timestamp, "20261213215907", sizeof cb.timestamp);
    SafeStrCopy(cb.typeLetter, "D", sizeof cb.typeLetter);
    SafeStrCopy(cb.alias, "SAMPLE", sizeof cb.alias);
    SafeStrCopy(cb.dbname, "SAMPDB", sizeof cb.dbname);
    SafeStrCopy(cb.firstLog, "S0000005.LOG", sizeof cb.firstLog);
    SafeStrCopy(cb.lastLog, "S0000007.LOG", sizeof cb.lastLog);
    cb.sequence = 1;
    cb.nodeNum = 12;
    return cb;
}

// The sign counts towards the width of four: 12 becomes 0012 and -1 becomes -001, not -0001.
TEST(ObjectNames, NodeNumbersArePaddedWithTheirSign) {
    struct Row {
        int32_t node;
        const char* expected;
    };
    for (const Row& row :
         {Row{12, "inst.SAMPLE.NODE0012.20261213215907.1"}, Row{-1, "inst.SAMPLE.NODE-001.20261213215907.1"},
          Row{5, "inst.SAMPLE.NODE0005.20261213215907.1"}}) {
        EXPECT_EQ(BuildObjectName("inst", "SAMPLE", row.node, "20261213215907", "1"), row.expected);
    }
    // A name that is too long yields an empty string rather than a truncated name, which could
    // point at another object.
    EXPECT_EQ(BuildObjectName(std::string(600, 'i').c_str(), "A", 0, "1", "1"), "");
}

TEST(RecoveryLog, LinesAndFileNames) {
    const VendorCB b = block("B");
    EXPECT_EQ(RecoveryLogLine("20261214000102", "inst.SAMPLE.NODE0012.20261213215907.1", 0, b),
              "B|20261213215907|20261214000102|1|D|inst.SAMPLE.NODE0012.20261213215907.1|VRQ|S0000005.LOG|"
              "S0000007.LOG|0\n");
    // The action decides both the suffix and the name used: a backup log carries the database name
    // SAMPDB, a restore log the alias SAMPLE.
    EXPECT_EQ(RecoveryLogPath("/diag", b), "/diag/qx4recovery.SAMPDB.NODE0012.backup.log");
    EXPECT_EQ(RecoveryLogPath("/diag", block("R")), "/diag/qx4recovery.SAMPLE.NODE0012.restore.log");

    kvztest::TempDir dir("kvz-recovery");
    std::string line, path = dir.path();
    VendorCB r = block("R");
    // The return value tells whether the record was written; the 1 passed in is the outcome being
    // recorded and ends up as the last field of the line.
    ASSERT_EQ(WriteRecoveryLog(line, "20261214000102", "obj", 1, path, r), 0);
    // The path argument works both ways: it goes in as the directory and comes back as the log
    // file. It has to be reset before the next call, or the file would be taken for a directory.
    path = dir.path();
    ASSERT_EQ(WriteRecoveryLog(line, "20261214000103", "obj", 0, path, r), 0);
    // Both records are there in call order, so the second write appends instead of replacing the
    // first.
    EXPECT_EQ(kvztest::readFile(path),
              "R|20261213215907|20261214000102|1|D|obj|VRQ|S0000005.LOG|S0000007.LOG|1\n"
              "R|20261213215907|20261214000103|1|D|obj|VRQ|S0000005.LOG|S0000007.LOG|0\n");
    std::string missing = dir.file("none");
    EXPECT_EQ(WriteRecoveryLog(line, "1", "obj", 0, missing, r), -1);
}

TEST(LogHead, FirstActiveLogAndTheNextOne) {
    struct Row {
        const char* reported;
        bool answer;
        const char* action;
        const char* expected;
    };
    // With action B the number moves on by one, 123 to 124, while an empty action reports it as it
    // is. 9999999 has no successor in seven digits and stays. An empty name gives CL, and a query
    // without an answer leaves N/A.
    for (const Row& row :
         {Row{"S0000123.LOG", true, "B", "S0000124.LOG"}, Row{"S0000123.LOG", true, "", "S0000123.LOG"},
          Row{"", true, "B", "CL"}, Row{"", true, "", "CL"}, Row{"S9999999.LOG", true, "B", "S9999999.LOG"},
          Row{"x", false, "", "N/A"}}) {
        g_firstActiveLog = row.reported;
        g_answer = row.answer;
        char field[13] = "N/A";
        GetLogHead("SAMPLE", field, row.action);
        EXPECT_STREQ(field, row.expected) << row.reported << " " << row.action;
    }
    // The flag is global and outlives this test, so the default is put back for whatever runs next
    // in the process.
    g_answer = true;
}

TEST(Timestamps, FourteenDigits) {
    char ts[15];
    GetTimestamp(ts);
    ASSERT_EQ(std::strlen(ts), 14u);
    for (char c : std::string(ts)) EXPECT_TRUE(c >= '0' && c <= '9');
    // Characters 10 and 11 are the minutes and 12 and 13 the seconds, as in 20261213215907 with 59
    // and 07.
    EXPECT_LT(std::stoi(std::string(ts + 10, 2)), 60);
    EXPECT_LT(std::stoi(std::string(ts + 12, 2)), 60);
}

TEST(DiagPath, WritableAndNot) {
    kvztest::TempDir dir("kvz-diag");
    // A file already in the directory must survive the check with its contents unchanged.
    kvztest::writeFile(dir.file("kvz.tmp"), "keep");
    EXPECT_EQ(CheckDiagPath(dir.path()), 0);
    EXPECT_EQ(kvztest::readFile(dir.file("kvz.tmp")), "keep");
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename(), "kvz.tmp");
    EXPECT_EQ(CheckDiagPath(dir.file("missing")), -1);
}

// The first '.' after the prefix ends the instance: no two instance and alias pairs share a file,
// and names without '.' or '%' in the instance keep the names they always had.
TEST(RestoreStateNames, NoTwoInstanceAndAliasPairsShareAFile) {
    kvztest::ScopedEnv env;
    env.set("TEMP", "/t");
    struct Row {
        const char* instance;
        const char* alias;
        const char* name;
    };
    // Only the instance is escaped, '.' to %2E and '%' to %25. Without the second rule, I1.A and a
    // literal I1%2EA would both give I1%2EA. The alias can keep its dots because the instance has
    // ended by then.
    const Row rows[] = {
        {"inst1", "SAMPLE", "/t/.kvzqx4_res.inst1.SAMPLE"},
        {"I1", "A.B", "/t/.kvzqx4_res.I1.A.B"},
        {"I1.A", "B", "/t/.kvzqx4_res.I1%2EA.B"},
        {"I1%2EA", "B", "/t/.kvzqx4_res.I1%252EA.B"},
        {"I1%", "B", "/t/.kvzqx4_res.I1%25.B"},
        {"", "B", "/t/.kvzqx4_res..B"},
    };
    std::vector<std::string> names;
    for (const Row& row : rows) {
        names.push_back(RestoreStatePath(row.instance, row.alias));
        EXPECT_EQ(names.back(), row.name) << row.instance << " " << row.alias;
    }
    // Sorting brings equal names together, so a search for equal neighbours finds any duplicate.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(NameParts, SlashesAndLeadingDotsAreRefused) {
    EXPECT_TRUE(SafeNamePart("SAMPLE"));
    EXPECT_TRUE(SafeNamePart("a.b"));
    EXPECT_FALSE(SafeNamePart("a/b"));
    EXPECT_FALSE(SafeNamePart(".."));
    EXPECT_FALSE(SafeNamePart(nullptr));
    // The second argument makes a null part acceptable; by default it is refused.
    EXPECT_TRUE(SafeNamePart(nullptr, true));
}

// The directory is declared before the path because members are initialised in declaration order
// and the path is built from it.
class RestoreState : public ::testing::Test {
  protected:
    kvztest::TempDir dir_{"kvz-state"};
    std::string path_ = dir_.file(".kvzqx4_res.SAMPLE");
    // Decodes the raw bytes without taking the lock, so tests can look at the file while the state
    // is held. The -9 values differ from anything the tests store.
    RestoreSessionFlags read() const {
        RestoreSessionFlags r{-9, -9, -9, -9};
        DecodeRestoreState(kvztest::readFile(path_), r);
        return r;
    }
};

TEST_F(RestoreState, FileBytesAreFourLittleEndianWords) {
    const RestoreSessionFlags r{2, 1, 258, 0};
    ASSERT_EQ(WriteRestoreState(&r, path_), 0);
    // 258 is 0x0102 and so shows the byte order: 2, 1, 0, 0. The explicit length of 16 is needed
    // because the string would otherwise end at its first zero byte.
    EXPECT_EQ(kvztest::readFile(path_), std::string("\2\0\0\0\1\0\0\0\2\1\0\0\0\0\0\0", 16));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RestoreState, LockTakesTheGuardAndTheNextWriteGivesItBack) {
    const RestoreSessionFlags start{2, 1, 1, 0};
    ASSERT_EQ(WriteRestoreState(&start, path_), 0);
    RestoreSessionFlags r{};
    ASSERT_EQ(LockRestoreState(&r, path_), 0);
    EXPECT_EQ(r.sequence, 2);
    EXPECT_EQ(r.counter, 1);
    EXPECT_EQ(r.guard, 1);
    EXPECT_EQ(read().guard, 1);
    // The holder clears the guard in its own copy, and the write then carries that to the file.
    r.guard = 0;
    ASSERT_EQ(WriteRestoreState(&r, path_), 0);
    EXPECT_EQ(read().guard, 0);
}

TEST_F(RestoreState, MissingShortStaleAndForeignFiles) {
    struct Row {
        const char* what;
        std::string bytes;
        int expected;
    };
    // A missing or short file counts as a fresh state with sequence 0 and one backup object. A
    // full file whose guard is still set from earlier can be locked all the same, and its sequence
    // of 1 is kept.
    for (const Row& row : {Row{"missing", "", 0}, Row{"ten bytes", std::string(10, '\1'), 0},
                           Row{"stale guard", std::string("\1\0\0\0\1\0\0\0\0\0\0\0\1\0\0\0", 16), 0}}) {
        std::filesystem::remove(path_);
        if (!row.bytes.empty()) kvztest::writeFile(path_, row.bytes);
        // Prefilled with sevens so that a field the lock fails to set is noticed.
        RestoreSessionFlags r{7, 7, 7, 7};
        EXPECT_EQ(LockRestoreState(&r, path_), row.expected) << row.what;
        EXPECT_EQ(r.sequence, row.bytes.size() == 16 ? 1 : 0) << row.what;
        EXPECT_EQ(r.num_backobj, 1) << row.what;
        EXPECT_EQ(r.guard, 1) << row.what;
        EXPECT_EQ(read().guard, 1) << row.what << ": the guard is taken in the file too";
        // Held until the write below: another thread waits for it.
        std::atomic<int> taken{-9};
        std::thread other([&] {
            RestoreSessionFlags o{};
            taken = LockRestoreState(&o, path_);
            o.guard = 0;
            WriteRestoreState(&o, path_);
        });
        r.guard = 0;
        // This write has to come before the join: the other thread waits for the lock, and joining
        // first would leave both waiting forever.
        EXPECT_EQ(WriteRestoreState(&r, path_), 0) << row.what;
        other.join();
        EXPECT_EQ(taken.load(), 0) << row.what;
        EXPECT_EQ(read().num_backobj, 1) << row.what;
        EXPECT_EQ(read().guard, 0) << row.what;
    }
    // A link planted at the name is neither followed nor written through.
    std::filesystem::remove(path_);
    const std::string target = dir_.file("target");
    kvztest::writeFile(target, "precious");
    std::filesystem::create_symlink(target, path_);
    RestoreSessionFlags r{};
    EXPECT_EQ(LockRestoreState(&r, path_), kRestoreStateUnusable);
    EXPECT_EQ(WriteRestoreState(&r, path_), -1);
    EXPECT_EQ(kvztest::readFile(target), "precious");
}

// Each holder raises the sequence by one between its lock and its write.
void raiseOnce(const std::string& path) {
    RestoreSessionFlags r{};
    if (LockRestoreState(&r, path) != 0) r = kInitialRestoreState;
    // The step is only correct under the lock. If two holders both read 5, both would write 6 and
    // the final total would be one short.
    r.sequence += 1;
    r.guard = 0;
    WriteRestoreState(&r, path);
}

TEST_F(RestoreState, HoldersInThreadsAndProcessesTakeTurns) {
    constexpr int kThreads = 4, kRounds = 50, kChildren = 3;
    std::vector<pid_t> children;
    // The children are forked before any thread starts, since a fork copies only the calling
    // thread and a mutex held by another would stay locked in the child.
    for (int c = 0; c < kChildren; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so the fixture's destructors and the rest of the test
        // run only in the parent.
        if (pid == 0) {
            for (int i = 0; i < kRounds; ++i) raiseOnce(path_);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) raiseOnce(path_);
        });
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // No file exists at the start, so counting begins at 0 and must reach (4 + 3) * 50 = 350. Any
    // lost update makes it smaller.
    EXPECT_EQ(read().sequence, (kThreads + kChildren) * kRounds);
    EXPECT_EQ(read().guard, 0);
}

}  // namespace
