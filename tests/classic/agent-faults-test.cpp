// Whole runs of the driver program with the real agent program under one fault: what stands at a
// restore target (a device, a FIFO, a file, nothing) is never removed or replaced by a regular
// file, a full file system is named, and a refused commit costs only its own files one retry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "classic/engine/storage-sessions.h"
#include "platform/os/process.h"
#include "tests/classic/run-result.h"
#include "tests/e2e/small-file-system.h"
#include "tests/support/classic-config.h"
#include "tests/support/planted-target.h"
#include "tests/support/store-contents.h"
#include "tests/support/store.h"
#include "tests/support/text-count.h"
#include "tests/support/wait.h"

namespace {

constexpr const char* kPassword = "Pa55-word";

using classictest::backupId;
using classictest::resultLines;
using classictest::RunResult;
using kvztest::readFile;
using kvztest::Standing;
using kvztest::standingName;

// One store for the suite; each run works in a folder of its own.
class AgentFaults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        store_ = new kvztest::Store({"--max-txn-objects", "20"});
        store_->addNode("NODE1", kPassword);
        store_->admin({"define-mc", "--store", store_->storeDir(), "--name", "DEFAULT", "--default"});
        store_->admin({"define-mc", "--store", store_->storeDir(), "--name", "GOLD"});
    }
    static void TearDownTestSuite() {
        delete store_;
        store_ = nullptr;
    }

    // A fresh folder of the store's with the configuration file and a profile.
    static std::string folder(const std::string& name, const std::string& profile, int sessions,
                              const std::string& faults = "", int agent = 0,
                              const std::string& node = "NODE1") {
        const std::string dir = store_->folder() + "/" + name;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        kvztest::writeClassicConfig(dir + "/initSID.zuq", "SRV1", kPassword);
        writeProfile(dir, profile, sessions, faults, agent, node);
        return dir;
    }

    // The folder's profile: the agent program with `faults` for its agent of index `agent`, or
    // without faults.
    static void writeProfile(const std::string& dir, const std::string& profile, int sessions,
                             const std::string& faults = "", int agent = 0,
                             const std::string& node = "NODE1") {
        const std::string program =
            faults.empty() ? std::string(BACKAGENT)
                           : kvztest::writeFaultyAgent(dir + "/faulty-agent", BACKAGENT, agent, faults);
        std::ofstream(dir + "/initSID.utl")
            << kvztest::classicProfile(program, sessions, "SRV1", node, "DEFAULT", "", profile);
    }

    static RunResult run(const std::string& dir, const std::string& function, const std::string& input,
                         const std::string& faults = "", const std::string& timeZone = "") {
        const std::string list = dir + "/input.lis";
        std::ofstream(list) << input;
        kvz::os::ProcessOptions options;
        options.argv = {CLASSIC_DRIVER, "-p", dir + "/initSID.utl", "-f", function, "-i", list, "-c"};
        options.output = kvz::os::ProcessOptions::Output::Pipe;
        options.errorToOutput = true;
        options.inputNull = true;
        options.environment = {"VLQI_CONFIG=" + store_->optionFile(),
                               "ZUQ_CATALOG=/nonexistent",
                               "SAPBACKUP=",
                               "ORACLE_SID=",
                               "BI_BACKUP=FULL",
                               "BI_REQUEST=NEW",
                               function == "backup" ? "BI_CALLER=BRBACKUP" : "BI_CALLER=BRRESTORE"};
        if (!faults.empty()) options.environment.push_back("VRQ_FAULTS=" + faults);
        if (!timeZone.empty()) options.environment.push_back("TZ=" + timeZone);
        auto child = kvz::os::ChildProcess::start(options);
        RunResult r;
        r.out = child.readAll();
        r.status = child.wait();
        return r;
    }

    // Files x1 .. x<count> of `size` bytes and more in `dir`, each of its own content.
    static std::vector<std::string> makeFiles(const std::string& dir, int count, size_t size) {
        std::vector<std::string> files;
        for (int i = 1; i <= count; ++i) {
            std::string bytes(size + static_cast<size_t>(i) * 7001, '\0');
            for (size_t k = 0; k < bytes.size(); ++k)
                bytes[k] = static_cast<char>((k * 31 + static_cast<size_t>(i) * 17 + k / 4096) % 251);
            files.push_back(dir + "/x" + std::to_string(i));
            std::ofstream(files.back(), std::ios::binary) << bytes;
        }
        return files;
    }

    static kvztest::Store* store_;
};

kvztest::Store* AgentFaults::store_ = nullptr;

// A classic restore (MULTIPLEXING 1 and 3, 1 to 3 sessions) with or without one transient read
// fault in the first restoring agent, onto targets where nothing, a regular file or root's device
// stands (one run, several files), and onto one where root's FIFO, a device without a driver or
// a full device stands (a target that cannot be written ends the run or fails its file). A
// device or FIFO is never removed or replaced by a regular file; every file reported restored
// holds its bytes.
TEST_F(AgentFaults, ARestoreNeverRemovesOrReplacesWhatStandsAtATarget) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the planted devices";
    struct Row {
        int multiplexing;
        int sessions;
        bool fault;
        std::vector<Standing> targets;  // x1, x2, ...
    };
    const std::vector<Standing> writable = {Standing::File, Standing::Nothing, Standing::CharDevice,
                                            Standing::Nothing};
    std::vector<Row> rows;
    for (int mux : {1, 3})
        for (int sessions : {1, 2, 3})
            for (bool fault : {false, true}) rows.push_back({mux, sessions, fault, writable});
    for (Standing lasting : {Standing::Fifo, Standing::BlockDevice, Standing::FullDevice})
        for (int mux : {1, 3})
            for (bool fault : {false, true})
                rows.push_back({mux, 1, fault, {Standing::Nothing, lasting, Standing::File}});

    for (int mux : {1, 3}) {
        SCOPED_TRACE("MULTIPLEXING " + std::to_string(mux));
        const std::string profile = "MULTIPLEXING " + std::to_string(mux) + "\nFILE_RETRIES 2\nRETRY 0\n";
        const std::string saved = folder("saved" + std::to_string(mux), profile, 1);
        const std::vector<std::string> files = makeFiles(saved, 4, 300000);
        std::string list;
        for (const std::string& f : files) list += f + "\n";
        const RunResult b = run(saved, "backup", list);
        ASSERT_EQ(b.status, 0) << b.out;
        const std::string bid = backupId(b.out);
        ASSERT_EQ(bid.size(), 16u) << b.out;
        std::vector<std::string> originals;
        for (const std::string& f : files) originals.push_back(readFile(f));

        // The rows of this multiplexing, each in a folder of its own, three runs at once.
        std::vector<size_t> mine;
        for (size_t k = 0; k < rows.size(); ++k)
            if (rows[k].multiplexing == mux) mine.push_back(k);
        std::vector<std::string> dirs(rows.size());
        std::vector<std::vector<int>> readers(rows.size());
        std::vector<std::string> inputs(rows.size());
        for (size_t k : mine) {
            const Row& row = rows[k];
            // The third read of the agent's first object: within its first file's data, or within the
            // multiplexed stream of three (a request of one file alone is read in ten or more).
            const std::string faults = "vlqGetData:3:2900";
            dirs[k] = folder("row" + std::to_string(k), profile, row.sessions, row.fault ? faults : "", 2);
            const std::string drop = dirs[k] + "/drop";
            std::filesystem::create_directories(drop);
            for (size_t i = 0; i < row.targets.size(); ++i) {
                int reader = -1;
                ASSERT_TRUE(
                    kvztest::plantStanding(row.targets[i], drop + "/x" + std::to_string(i + 1), &reader))
                    << standingName(row.targets[i]);
                if (reader >= 0) readers[k].push_back(reader);
                inputs[k] += bid + " " + files[i] + " " + drop + "\n";
            }
        }
        std::vector<RunResult> results(rows.size());
        for (size_t first = 0; first < mine.size(); first += 3) {
            std::vector<std::thread> runs;
            for (size_t j = first; j < mine.size() && j < first + 3; ++j)
                runs.emplace_back([&, k = mine[j]] { results[k] = run(dirs[k], "restore", inputs[k]); });
            for (std::thread& t : runs) t.join();
        }
        for (size_t k : mine) {
            const Row& row = rows[k];
            for (int fd : readers[k]) ::close(fd);
            SCOPED_TRACE("row " + std::to_string(k) + ": " + std::to_string(row.sessions) + " sessions" +
                         (row.fault ? ", one read fault" : ""));
            const RunResult& r = results[k];
            const RunResult lines = resultLines(r);
            bool lasting = false;
            for (size_t i = 0; i < row.targets.size(); ++i) {
                const Standing s = row.targets[i];
                SCOPED_TRACE(std::string("x") + std::to_string(i + 1) + " onto " + standingName(s));
                const std::string where = dirs[k] + "/drop/x" + std::to_string(i + 1);
                const bool restored = lines.has("#RESTORED " + bid + " " + files[i] + "\n");
                EXPECT_EQ(static_cast<int>(restored) + lines.count("#ERROR " + files[i] + "\n"), 1) << r.out;
                EXPECT_TRUE(kvztest::restoredOnto(s, where, restored, originals[i])) << r.out;
                if (!kvztest::takesTheFile(s)) lasting = true;
                if (s == Standing::FullDevice) {
                    EXPECT_TRUE(r.has("No space left on device")) << r.out;
                }
            }
            EXPECT_FALSE(r.has("#NOTFOUND")) << r.out;
            EXPECT_FALSE(r.has("Success")) << r.out;
            if (!lasting) {
                EXPECT_EQ(lines.count("#RESTORED "), static_cast<int>(row.targets.size())) << r.out;
                EXPECT_EQ(r.status, row.fault ? 1 : 0) << r.out;
            } else {
                EXPECT_EQ(r.status, 2) << r.out;
            }
        }
    }
}

// A restore onto a full small file system: the failure names ENOSPC ("No space left on device"),
// never "Success", and the file is not reported restored.
TEST_F(AgentFaults, AFullFileSystemIsNamedInTheRestoresMessage) {
    const std::string dir = folder("full", "FILE_RETRIES 0\n", 1);
    const std::vector<std::string> files = makeFiles(dir, 1, 400000);
    const RunResult b = run(dir, "backup", files[0] + "\n");
    ASSERT_EQ(b.status, 0) << b.out;
    const std::string bid = backupId(b.out);
    ASSERT_EQ(bid.size(), 16u) << b.out;
    // Room for two and a half blocks: the third write is short and names no cause itself.
    const e2e::SmallFileSystem small(dir + "/small", 80 * 1024);
    if (!small.skipReason().empty()) GTEST_SKIP() << small.skipReason();
    const RunResult r = run(dir, "restore", bid + " " + files[0] + " " + dir + "/small\n");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(r.has("No space left on device")) << r.out;
    EXPECT_FALSE(r.has("Success")) << r.out;
    EXPECT_TRUE(r.has("#ERROR " + files[0] + "\n")) << r.out;
    EXPECT_FALSE(r.has("#RESTORED")) << r.out;
}

// A commit refused on both of the agent's tries (with a reason and without one) at the first, a
// middle and the last transaction of a backup of five files, one session: every file is saved,
// the hit request's files are tried once more by the parent, no call is refused for the session's
// state, and every file is restored byte-exact.
TEST_F(AgentFaults, ARefusedCommitCostsOnlyItsOwnFilesOneRetry) {
    struct Row {
        const char* faults;
        int multiplexing;
        int hit;  // the transaction refused, counted from 1
    };
    const Row rows[] = {
        {"vlqEndTxn:1-2:2302:reason=2901", 1, 1},
        {"vlqEndTxn:3-4:2302:reason=2901", 1, 3},
        {"vlqEndTxn:5-6:2302:reason=2901", 1, 5},
        {"vlqEndTxn:1-2:2900", 1, 1},
        {"vlqEndTxn:3-4:2900", 1, 3},
        {"vlqEndTxn:5-6:2900", 1, 5},
        {"vlqEndTxn:1-2:2900", 2, 1},
        {"vlqEndTxn:2-3:2302:reason=2901", 2, 2},
        {"vlqEndTxn:3-4:2900", 2, 3},
    };
    std::vector<std::string> dirs;
    std::vector<std::vector<std::string>> files;
    for (size_t k = 0; k < std::size(rows); ++k) {
        const Row& row = rows[k];
        dirs.push_back(folder("commit" + std::to_string(k),
                              "MULTIPLEXING " + std::to_string(row.multiplexing) + "\nFILE_RETRIES 2\n", 1));
        files.push_back(makeFiles(dirs[k], 5, 50000));
    }
    // The rows' backups side by side, a few per core at a time (kvztest::inWaves).
    std::vector<RunResult> backups(std::size(rows));
    kvztest::inWaves(std::size(rows), [&](size_t k) {
        std::string list;
        for (const std::string& f : files[k]) list += f + "\n";
        backups[k] = run(dirs[k], "backup", list, rows[k].faults);
    });
    // The restores of every row, side by side in the same way.
    std::vector<RunResult> restores(std::size(rows));
    kvztest::inWaves(std::size(rows), [&](size_t k) {
        std::string list;
        for (const std::string& f : files[k])
            list += backupId(backups[k].out) + " " + f + " " + dirs[k] + "/restored\n";
        std::filesystem::create_directories(dirs[k] + "/restored");
        restores[k] = run(dirs[k], "restore", list);
    });
    for (size_t k = 0; k < std::size(rows); ++k) {
        const Row& row = rows[k];
        SCOPED_TRACE(std::string(row.faults) + ", MULTIPLEXING " + std::to_string(row.multiplexing));
        const RunResult& b = backups[k];
        EXPECT_EQ(b.status, 1) << b.out;
        EXPECT_FALSE(b.has("2041")) << b.out;
        EXPECT_FALSE(b.has("#ERROR")) << b.out;
        const std::string bid = backupId(b.out);
        ASSERT_EQ(bid.size(), 16u) << b.out;
        // The files of the hit request (the run takes them largest first): one alone, or the
        // multiplexed pair it falls in, the fifth file alone.
        const int perTxn = row.multiplexing;
        const int hitFiles = std::min(perTxn, 5 - (row.hit - 1) * perTxn);
        EXPECT_EQ(b.count("ZUQ1125W: "), hitFiles) << b.out;
        for (const std::string& f : files[k]) {
            EXPECT_EQ(b.count("#SAVED " + bid + " " + f + "\n"), 1) << f << b.out;
            EXPECT_LE(b.count("ZUQ1125W: The object '" + f + "' will be retried"), 1) << f << b.out;
        }
        const RunResult& r = restores[k];
        EXPECT_EQ(r.status, 0) << r.out;
        for (const std::string& f : files[k]) {
            const std::string where = dirs[k] + "/restored/" + std::filesystem::path(f).filename().string();
            EXPECT_TRUE(readFile(where) == readFile(f)) << where;
        }
    }
}

// The agent's calls of the store, its sign-on first, x (refused once, twice, always, a lasting
// code, 2 as a first or a later answer, the agent killed at the call), in the agent of a backup of
// two files in one transaction, the restoring agent of a restore, the agent of an inquiry and the
// agent of a delete, with no file retries of the parent unless the row says: a transient refusal
// costs one retry on a new session (refused twice, the entry fails), the sign-on's own tries are
// RETRY + 1, a lasting code or an object not there fails its entry at once, an object already gone
// counts as deleted, and what the agent cannot mend (a refused end of a read, a killed agent) is
// the parent's FILE_RETRIES. Every entry has one result, no run reports an internal error or a
// fault that was mended, every file saved or restored is byte-exact, and after a killed agent the
// same request runs through.
TEST_F(AgentFaults, EveryStoreCallOfTheAgentIsJudgedByTheOneRule) {
    const std::string profile = "MULTIPLEXING 1\nFILE_RETRIES 0\nRETRY 1\n";
    const std::string saved = folder("judged", profile, 1);
    const std::vector<std::string> files = makeFiles(saved, 2, 20000);
    const RunResult b = run(saved, "backup", files[0] + "\n" + files[1] + "\n");
    ASSERT_EQ(b.status, 0) << b.out;
    const std::string bid = backupId(b.out);
    ASSERT_EQ(bid.size(), 16u) << b.out;

    struct Row {
        const char* function;  // backup: two files of its own; restore: x1 alone; inquire: the backup
                               // id; delete: a backup of two files of its own node; prune: the
                               // second versioned backup of two files of its own node
        const char* faults;    // of the working agent
        bool done;             // the entries succeed
        int retried = 0;       // the parent's retries (FILE_RETRIES, ZUQ1125W lines)
        int left = -1;         // delete, prune: the objects it deletes left in the store (-1: none
                               // when done, else all)
    };
    const Row rows[] = {
        // the sign-on: RETRY 1 gives it two tries, a session query refused counts as one
        {"restore", "vlqInit:1:-50", true},
        {"restore", "vlqQuerySessInfo:1:-50", true},
        {"restore", "vlqInit:1-2:-50", false},
        {"restore", "vlqInit:*:-50", false},
        {"restore", "vlqQuerySessInfo:*:-50", false},
        {"restore", "vlqInit:1:409", false},  // not in the option file: no try mends it
        {"restore", "vlqInit:1:2", true},
        {"restore", "vlqInit:1:kill", false},
        // a query call
        {"restore", "vlqBeginQuery:1:-50", true},
        {"restore", "vlqBeginQuery:*:-50", false},
        {"restore", "vlqGetNextQObj:1:-50", true},
        {"restore", "vlqGetNextQObj:1-2:-50", false},
        {"restore", "vlqGetNextQObj:1:2100", false},
        {"restore", "vlqGetNextQObj:1:2", false},  // nothing matched
        {"restore", "vlqEndQuery:1:-50", true},
        {"inquire", "vlqBeginQuery:1:-50", true},
        {"inquire", "vlqBeginQuery:1-2:-50", false},
        {"inquire", "vlqBeginQuery:1:2100", false},
        {"inquire", "vlqGetNextQObj:2:2", true},  // nothing matched after an answer: asked again
        {"inquire", "vlqEndQuery:1:-50", true},
        {"inquire", "vlqGetNextQObj:1:kill", false},
        // a read
        {"restore", "vlqBeginGetData:1:-50", true},
        {"restore", "vlqGetObj:1:-50", true},
        {"restore", "vlqGetObj:1-2:-50", false},
        {"restore", "vlqGetObj:*:-50", false},
        {"restore", "vlqBeginGetData:1:2100", false},
        {"restore", "vlqGetObj:1:2", false},  // the object is not there
        {"restore", "vlqGetObj:1:kill", false},
        // the end of a read comes before its files reach their names: asked again like the read
        {"restore", "vlqEndGetData:1:-50", true},
        {"restore", "vlqEndGetObj:1:-50", true},
        {"restore", "vlqEndGetData:1-2:-50", false},
        {"restore", "vlqEndGetObj:*:-50", false},
        {"restore", "vlqEndGetData:1:kill", true, 1},  // the parent gives the file to a new agent
        // a backup: its sign-on, its file spaces, its transaction
        {"backup", "vlqInit:1:-50", true},
        {"backup", "vlqInit:*:-50", false},
        {"backup", "vlqInit:1:409", false},
        {"backup", "vlqInit:1:kill", false},
        {"backup", "vlqQuerySessInfo:1:-50", true},
        {"backup", "vlqQuerySessInfo:*:-50", false},
        {"backup", "vlqRegisterFS:1:-50", true},
        {"backup", "vlqRegisterFS:2:2", true},
        {"backup", "vlqRegisterFS:1:2100", false},
        {"backup", "vlqBeginTxn:1:-50", true},
        {"backup", "vlqBeginTxn:*:-50", false},
        {"backup", "vlqBeginTxn:1:2", true},
        {"backup", "vlqBeginTxn:1:2100", false},
        {"backup", "vlqSendObj:1:-50", true},
        {"backup", "vlqSendObj:1-2:-50", false},
        {"backup", "vlqSendObj:1:2", true},
        {"backup", "vlqSendObj:3:2", true},  // the data object, behind both stubs
        {"backup", "vlqSendObj:*:-50", false},
        {"backup", "vlqSendObj:2:2100", false},
        {"backup", "vlqSendObj:3:kill", false},
        {"backup", "vlqSendData:1:157", true},
        {"backup", "vlqSendData:1:-50", true},
        {"backup", "vlqSendData:2:2", true},
        {"backup", "vlqSendData:*:-50", false},
        {"backup", "vlqSendData:1:kill", false},
        {"backup", "vlqEndSendObj:1:-50", true},
        {"backup", "vlqEndSendObj:3:2", true},
        {"backup", "vlqEndTxn:1:2900", true},
        {"backup", "vlqEndTxn:1:2302:reason=2901", true},
        {"backup", "vlqEndTxn:1-2:2900", false},
        {"backup", "vlqEndTxn:*:2900", false},
        {"backup", "vlqEndTxn:1:2302:reason=2100", false},
        {"backup", "vlqEndTxn:1:2", true},
        {"backup", "vlqEndTxn:1:kill", false},
        {"backup", "vlqEndTxn:1:kill:at=files", false},
        {"backup", "vlqEndTxn:1:kill", true, 1},  // the parent gives the files to a new agent
        // a delete: its sign-on, its query of both spaces, its transaction
        {"delete", "vlqInit:1:-50", true},
        {"delete", "vlqInit:*:-50", false},
        {"delete", "vlqInit:1:409", false},
        {"delete", "vlqInit:1:kill", false},
        {"delete", "vlqQuerySessInfo:1:-50", true},
        {"delete", "vlqBeginQuery:1:-50", true},
        {"delete", "vlqBeginQuery:2:-50", true},  // the query of the multiplexed space
        {"delete", "vlqBeginQuery:*:-50", false},
        {"delete", "vlqGetNextQObj:1:-50", true},
        {"delete", "vlqGetNextQObj:2:2", true},
        {"delete", "vlqEndQuery:1:-50", true},
        {"delete", "vlqBeginQuery:1:kill", false},
        {"delete", "vlqBeginTxn:1:-50", true},
        {"delete", "vlqBeginTxn:*:-50", false},
        {"delete", "vlqBeginTxn:1:2", false},
        {"delete", "vlqDeleteObj:1:-50", true},
        {"delete", "vlqDeleteObj:2:-50", true},
        {"delete", "vlqDeleteObj:1-2:-50", false},
        {"delete", "vlqDeleteObj:*:-50", false},
        {"delete", "vlqDeleteObj:1:2232", false},    // the node may not delete
        {"delete", "vlqDeleteObj:1:2", true, 0, 1},  // gone already (the injected answer left it)
        {"delete", "vlqDeleteObj:2:2", true, 0, 1},
        {"delete", "vlqDeleteObj:2:kill", false},
        {"delete", "vlqEndTxn:1:2900", true},
        {"delete", "vlqEndTxn:1:2302:reason=2901", true},
        {"delete", "vlqEndTxn:*:2900", false},
        {"delete", "vlqEndTxn:1:2302:reason=2232", false},
        {"delete", "vlqEndTxn:1:2", false},
        {"delete", "vlqEndTxn:1:kill", false},
        // a versioned backup's deletion of the version before it, by an agent of its own
        {"prune", "vlqBeginQuery:1:-50", true},
        {"prune", "vlqDeleteObj:1:-50", true},
        {"prune", "vlqDeleteObj:*:-50", false},
        {"prune", "vlqDeleteObj:1:2", true, 0, 1},
        {"prune", "vlqEndTxn:1:kill", false},
    };
    const size_t n = std::size(rows);
    auto is = [&](size_t k, const char* function) { return std::string(rows[k].function) == function; };
    auto killed = [&](size_t k) { return std::string(rows[k].faults).find(":kill") != std::string::npos; };
    // A prune is a backup's; its deletion has the second agent.
    auto function = [&](size_t k) { return is(k, "prune") ? "backup" : rows[k].function; };
    auto nodeOf = [&](size_t k) {
        return is(k, "delete")  ? "DEL" + std::to_string(k)
               : is(k, "prune") ? "PRU" + std::to_string(k)
                                : "NODE1";
    };
    std::vector<std::string> dirs(n), inputs(n), profiles(n);
    std::vector<std::vector<std::string>> own(n);  // a backup's or a delete's files
    std::vector<std::string> saves(n);             // a delete's backup, made before it
    for (size_t k = 0; k < n; ++k) {
        const Row& row = rows[k];
        const std::string name = "judged" + std::to_string(k);
        // A backup's file counts its first try as one of FILE_RETRIES.
        const int fileRetries = row.retried + (is(k, "backup") && row.retried > 0 ? 1 : 0);
        const std::string lines = std::string("MULTIPLEXING ") + (is(k, "backup") ? "2" : "1") +
                                  "\nFILE_RETRIES " + std::to_string(fileRetries) + "\nRETRY 1\n" +
                                  (is(k, "prune") ? "MAX_VERSIONS 1\n" : "");
        profiles[k] = lines;
        // A restore asks its files with the first agent and reads them with the second.
        const int agent = is(k, "restore") || is(k, "prune") ? 2 : 1;
        const std::string node = nodeOf(k);
        if (is(k, "delete") || is(k, "prune")) store_->addNode(node, kPassword);
        if (is(k, "delete")) {
            saves[k] = folder(name + "saved", lines, 1, "", 0, node);
            own[k] = makeFiles(saves[k], 2, 20000);
        }
        // A prune's first version is saved in its own folder (that keeps the version count).
        dirs[k] = folder(name, lines, 1, is(k, "prune") ? "" : row.faults, agent, node);
        if (is(k, "prune")) saves[k] = dirs[k];
        std::filesystem::create_directories(dirs[k] + "/drop");
        if (is(k, "backup") || is(k, "prune")) own[k] = makeFiles(dirs[k], 2, 20000);
        if (is(k, "restore")) inputs[k] = bid + " " + files[0] + " " + dirs[k] + "/drop\n";
        if (is(k, "inquire")) inputs[k] = bid + "\n";
        for (const std::string& f : own[k]) inputs[k] += f + "\n";
    }
    // Runs `one(k)` for every row k that `which` takes, six at a time.
    auto each = [&](const auto& which, const auto& one) {
        std::vector<size_t> taken;
        for (size_t k = 0; k < n; ++k)
            if (which(k)) taken.push_back(k);
        std::atomic<size_t> next{0};
        std::vector<std::thread> runs;
        for (int t = 0; t < 6; ++t)
            runs.emplace_back([&] {
                for (size_t j = next++; j < taken.size(); j = next++) one(taken[j]);
            });
        for (std::thread& t : runs) t.join();
    };
    // The deletes' backups and the prunes' first versions, each of a node of its own.
    each([&](size_t k) { return is(k, "delete") || is(k, "prune"); },
         [&](size_t k) {
             const RunResult s = run(saves[k], "backup", inputs[k]);
             EXPECT_EQ(s.status, 0) << s.out;
             if (is(k, "delete")) inputs[k] = backupId(s.out) + "\n";
             if (is(k, "prune")) writeProfile(dirs[k], profiles[k], 1, rows[k].faults, 2, nodeOf(k));
         });
    std::vector<RunResult> results(n), again(n);
    // A backup id names the minute of its local time: each backup's clock is minutes apart, so
    // that the backups of the rows, all in one minute, have ids of their own.
    auto zone = [&](size_t k) {
        return is(k, "backup") ? "KVZ-" + std::to_string(k / 60) + ":" + std::to_string(k % 60)
                               : std::string();
    };
    each([](size_t) { return true; },
         [&](size_t k) { results[k] = run(dirs[k], function(k), inputs[k], "", zone(k)); });
    // What is left in the store of what a delete or a prune deletes: a backup, a first version.
    auto left = [&](size_t k) {
        int objects = 0;
        for (const kvztest::ListedObject& o : kvztest::listedObjects(*store_))
            if (o.ll.find(saves[k] + "/") != std::string::npos &&
                (!is(k, "prune") || o.description.ends_with(" 0001")))
                ++objects;
        return objects;
    };
    std::vector<int> leftAfter(n, 0);
    for (size_t k = 0; k < n; ++k)
        if (is(k, "delete") || is(k, "prune")) leftAfter[k] = left(k);
    // The same request again without faults, after a killed agent or a failed delete.
    auto deletes = [&](size_t k) { return is(k, "delete") || is(k, "prune"); };
    each([&](size_t k) { return killed(k) || (deletes(k) && !rows[k].done); },
         [&](size_t k) {
             writeProfile(dirs[k], is(k, "prune") ? profiles[k] : "MULTIPLEXING 1\nFILE_RETRIES 0\nRETRY 1\n",
                          1, "", 0, nodeOf(k));
             again[k] = run(dirs[k], function(k), inputs[k], "", zone(k));
         });

    // A backup whose transaction was refused or killed once bytes had gone: its files come back
    // byte-exact (a fault before any byte leaves nothing to check).
    auto restored = [&](size_t k) {
        const std::string faults = rows[k].faults;
        return is(k, "backup") && (rows[k].done || killed(k)) &&
               (faults.starts_with("vlqSend") || faults.starts_with("vlqEnd"));
    };
    std::string restoreList;  // the files of those backups, into their rows' drop folders
    for (size_t k = 0; k < n; ++k) {
        const Row& row = rows[k];
        SCOPED_TRACE(std::string(row.function) + " with " + row.faults);
        const RunResult& r = results[k];
        const RunResult lines = resultLines(r);
        EXPECT_FALSE(r.has("ZUQ9200E")) << r.out;
        // A prune that fails says so; the backup it follows is whole.
        EXPECT_EQ(r.status, row.done || is(k, "prune") ? (row.retried > 0 ? 1 : 0) : 2) << r.out;
        EXPECT_EQ(r.count("ZUQ1125W"), row.retried * (is(k, "backup") ? 2 : 1)) << r.out;  // one a file
        if (row.done && row.retried == 0) {
            // A fault that was mended is not reported.
            EXPECT_FALSE(r.has("Vorquay error from session")) << r.out;
            EXPECT_FALSE(r.has("Vorquay reason from session")) << r.out;
            EXPECT_FALSE(r.has("ZUQ9100E")) << r.out;
        }
        if (killed(k) && row.retried == 0) {
            const RunResult& a = again[k];
            EXPECT_EQ(a.status, 0) << a.out;
            EXPECT_FALSE(a.has("ZUQ9200E")) << a.out;
        }
        if (is(k, "restore")) {
            const RunResult* rerun = killed(k) && !row.done ? &again[k] : nullptr;
            for (const RunResult* run : {&r, rerun}) {
                if (run == nullptr) continue;
                const RunResult l = resultLines(*run);
                const bool restored = l.has("#RESTORED " + bid + " " + files[0] + "\n");
                EXPECT_EQ(restored, run == &r ? row.done : true) << run->out;
                EXPECT_EQ(static_cast<int>(restored) + l.count("#ERROR " + files[0] + "\n"), 1) << run->out;
                if (restored) {
                    const std::string where =
                        dirs[k] + "/drop/" + std::filesystem::path(files[0]).filename().string();
                    EXPECT_TRUE(readFile(where) == readFile(files[0])) << where;
                }
            }
        } else if (is(k, "inquire")) {
            for (const std::string& f : files) {
                EXPECT_EQ(lines.count("#BACKUP " + bid + " " + f + "\n"), row.done ? 1 : 0) << r.out;
                if (killed(k)) {
                    EXPECT_EQ(resultLines(again[k]).count("#BACKUP " + bid + " " + f + "\n"), 1);
                }
            }
        } else if (is(k, "backup")) {
            for (const std::string& f : own[k]) {
                EXPECT_EQ(lines.count("#SAVED " + backupId(r.out) + " " + f + "\n"), row.done ? 1 : 0)
                    << r.out;
                EXPECT_EQ(lines.count("#ERROR " + f + "\n"), row.done ? 0 : 1) << r.out;
            }
            if (!restored(k)) continue;
            const RunResult& last = row.done ? r : again[k];
            const std::string savedBid = backupId(last.out);
            for (const std::string& f : own[k]) {
                EXPECT_EQ(resultLines(last).count("#SAVED " + savedBid + " " + f + "\n"), 1) << last.out;
                restoreList += savedBid + " " + f + " " + dirs[k] + "/drop\n";
            }
        } else if (is(k, "prune")) {
            // Its files are saved whatever befalls the deletion behind them.
            for (const std::string& f : own[k]) {
                EXPECT_EQ(lines.count("#SAVED " + backupId(r.out) + " " + f + "\n"), 1) << r.out;
                EXPECT_EQ(lines.count("#ERROR " + f + "\n"), 0) << r.out;
            }
            EXPECT_EQ(r.has("ZUQ0028I: Version 1 and older will be deleted."), row.done) << r.out;
            EXPECT_EQ(leftAfter[k], row.left >= 0 ? row.left : row.done ? 0 : 2) << r.out;
            EXPECT_EQ(r.count("ZUQ1133E: The server SRV1 refused to delete "), row.done ? 0 : 1) << r.out;
            if (!row.done) {
                EXPECT_EQ(again[k].status, 0) << again[k].out;
                EXPECT_EQ(left(k), 0) << again[k].out;
            }
        } else {
            const int expectedLeft = row.left >= 0 ? row.left : row.done ? 0 : 2;
            EXPECT_EQ(leftAfter[k], expectedLeft) << r.out;
            const std::string deletedBid = inputs[k].substr(0, 16);
            for (const std::string& f : own[k])
                EXPECT_EQ(lines.count("#DELETED " + deletedBid + " " + f + "\n"), row.done ? 1 : 0) << r.out;
            EXPECT_EQ(r.count("ZUQ1133E: The server SRV1 refused to delete '" + deletedBid + "'"),
                      row.done ? 0 : 1)
                << r.out;
            if (!row.done) {
                const RunResult& a = again[k];
                EXPECT_EQ(a.status, 0) << a.out;
                for (const std::string& f : own[k])
                    EXPECT_EQ(resultLines(a).count("#DELETED " + deletedBid + " " + f + "\n"), 1) << a.out;
                EXPECT_EQ(left(k), 0) << a.out;
            }
        }
    }
    // In one run.
    const RunResult r = run(folder("judgedall", profile, 4), "restore", restoreList);
    EXPECT_EQ(r.status, 0) << r.out;
    for (size_t k = 0; k < n; ++k)
        for (const std::string& f : own[k]) {
            if (!restored(k)) continue;
            const std::string where = dirs[k] + "/drop/" + std::filesystem::path(f).filename().string();
            EXPECT_TRUE(readFile(where) == readFile(f)) << where;
        }
}

// The engine's own calls of the store, made in its driver process while its agents run without
// faults: the server check's sign-on (vlqInit with vlqQuerySessInfo, RETRY 1: two tries), its
// management-class queries of GOLD (begin, answers, end; the backup class's query first), the
// session of the query of ids, the sign-on after the backup and the log session's events, x (refused once,
// always, a lasting code, nothing matched as the first answer or after one). A backup of one file: refused
// once, it is saved under GOLD as if nothing happened; a class that is not there falls to DEFAULT; a server
// whose sign-on or classes stay refused is not available (ZUQ0018E with the code's text), the run
// ends with exit 2 and nothing is stored. A lost log event is only traced. No run reports an
// internal error, and the class queries are asked again once at most.
TEST_F(AgentFaults, TheEnginesOwnStoreCallsAreJudgedByTheOneRule) {
    struct Row {
        const char* faults;  // of the driver
        bool done;           // the file is saved
        const char* mc;      // under this class
        int signOns;         // "calling vlqInit()" in the trace: check, retry, log, end of the run
        bool log = false;    // with a log server of its own node: the events that reach it
        int logged = 0;      //   of the start and end events
    };
    const Row rows[] = {
        {"", true, "GOLD", 2},
        // the sign-on: vlqInit and vlqQuerySessInfo are one step of RETRY + 1 tries
        {"vlqInit:1:-50", true, "GOLD", 2},
        {"vlqInit:1-2:-50", false, "", 2},
        {"vlqInit:*:-50", false, "", 2},
        {"vlqInit:1:409", false, "", 2},  // not in the option file: no second try
        {"vlqQuerySessInfo:1:-50", true, "GOLD", 2},
        {"vlqQuerySessInfo:1-2:-50", false, "", 2},
        {"vlqQuerySessInfo:*:2900", false, "", 2},
        // the class queries: one unit with the sign-on, asked again once on a new session
        {"vlqBeginQuery:1:-50", true, "GOLD", 3},
        {"vlqBeginQuery:2:-50", true, "GOLD", 3},  // the archive class's
        {"vlqBeginQuery:1-2:-50", false, "", 3},
        {"vlqBeginQuery:*:-50", false, "", 3},
        {"vlqBeginQuery:1:2100", false, "", 2},  // lasting: not asked again
        {"vlqGetNextQObj:1:-50", true, "GOLD", 3},
        {"vlqGetNextQObj:3:157", true, "GOLD", 3},  // the archive class's first answer
        {"vlqGetNextQObj:1-2:-50", false, "", 3},
        {"vlqGetNextQObj:*:-50", false, "", 3},
        {"vlqGetNextQObj:1:2100", false, "", 2},
        {"vlqGetNextQObj:1:2", true, "DEFAULT", 2},     // nothing matched: GOLD is not there
        {"vlqGetNextQObj:1:2025", true, "DEFAULT", 2},  // the class query's own "not found"
        {"vlqGetNextQObj:2:2", true, "GOLD", 3},        // nothing matched after an answer: a break
        {"vlqGetNextQObj:2:2;vlqGetNextQObj:4:2", false, "", 3},
        {"vlqEndQuery:1:-50", true, "GOLD", 3},
        {"vlqEndQuery:*:-50", false, "", 3},
        // the session of the query of the servers' greatest ids, asked again on a new session
        {"vlqInit:2:-50", true, "GOLD", 2},
        {"vlqQuerySessInfo:2:-50", true, "GOLD", 2},
        // the sign-on after the backup
        {"vlqInit:3:-50", true, "GOLD", 2},
        {"vlqQuerySessInfo:3:-50", true, "GOLD", 2},
        // the log session: its sign-on, its events (the start and the end of the run reach it)
        {"", true, "GOLD", 3, true, 2},
        {"vlqQuerySessInfo:2:-50", true, "GOLD", 3, true, 2},
        {"vlqLogEvent:1:-50", true, "GOLD", 4, true, 2},                // sent again on a new session
        {"vlqLogEvent:1-2:-50", true, "GOLD", 4, true, 1},              // lost, the next one goes
        {"vlqLogEvent:1:-50;vlqInit:3:-50", true, "GOLD", 4, true, 0},  // no new session: no more
        {"vlqLogEvent:1:2100", true, "GOLD", 3, true, 1},               // lasting: lost, not sent again
    };
    const size_t n = std::size(rows);
    std::vector<std::string> dirs(n), files(n), nodes(n);
    std::vector<RunResult> results(n);
    for (size_t k = 0; k < n; ++k) {
        const Row& row = rows[k];
        nodes[k] = "ENG" + std::to_string(k);
        store_->addNode(nodes[k], kPassword);
        dirs[k] = folder("engine" + std::to_string(k), "", 1, "", 0, nodes[k]);
        const std::string lines = "MULTIPLEXING 1\nFILE_RETRIES 0\nRETRY 1\nTRACE 1 TRACEFILE " + dirs[k] +
                                  "/run.trc\n" + (row.log ? "LOG_SERVER SRV1 ERROR\n" : "");
        const std::string agent = kvztest::writeFaultyAgent(dirs[k] + "/clean-agent", BACKAGENT, -1, "");
        std::ofstream(dirs[k] + "/initSID.utl")
            << kvztest::classicProfile(agent, 1, "SRV1", nodes[k], "GOLD", "", lines);
        files[k] = makeFiles(dirs[k], 1, 20000)[0];
    }
    {
        std::atomic<size_t> next{0};
        std::vector<std::thread> runs;
        for (int t = 0; t < 6; ++t)
            runs.emplace_back([&] {
                for (size_t k = next++; k < n; k = next++)
                    results[k] =
                        run(dirs[k], "backup", files[k] + "\n", rows[k].faults, "KVZ-3:" + std::to_string(k));
            });
        for (std::thread& t : runs) t.join();
    }
    const std::vector<kvztest::ListedObject> stored = kvztest::listedObjects(*store_);
    const std::string activity = store_->admin({"list-log", "--store", store_->storeDir()});
    for (size_t k = 0; k < n; ++k) {
        const Row& row = rows[k];
        SCOPED_TRACE(std::string("engine faults '") + row.faults + "'" +
                     (row.log ? " with a log server" : ""));
        const RunResult& r = results[k];
        const RunResult lines = resultLines(r);
        const std::string trace = readFile(dirs[k] + "/run.trc");
        EXPECT_EQ(r.status, row.done ? 0 : 2) << r.out;
        EXPECT_EQ(lines.count("#SAVED "), row.done ? 1 : 0) << r.out;
        EXPECT_EQ(lines.count("#SAVED " + backupId(r.out) + " " + files[k] + "\n"), row.done ? 1 : 0)
            << r.out;
        EXPECT_FALSE(r.has("ZUQ9200E")) << r.out;
        EXPECT_FALSE(r.has("ZUQ9000E")) << r.out;
        EXPECT_FALSE(r.has("*** vlq")) << r.out;
        // The server named once with the reason when it stays refused; nothing said of a mended fault.
        // (A sign-on refused for good is refused at the end of the run too.)
        const std::string rule = row.faults;
        const bool always = rule.find(":*:") != std::string::npos &&
                            (rule.starts_with("vlqInit") || rule.starts_with("vlqQuerySessInfo"));
        EXPECT_EQ(r.count("ZUQ0018E: There is a problem with Vorquay-Server 'SRV1' :\n"), row.done ? 0
                                                                                          : always ? 2
                                                                                                   : 1)
            << r.out;
        if (!row.done) {
            EXPECT_TRUE(r.has("ZUQ0017E")) << r.out;
            const std::string code = rule.substr(rule.rfind(':') + 1);
            EXPECT_TRUE(
                r.has("'" + kvz::classic::vornRcString(static_cast<int16_t>(std::stoi(code))) + "'\n"))
                << r.out;
        }
        EXPECT_EQ(kvztest::occurrences(trace, "calling vlqInit()"), static_cast<size_t>(row.signOns))
            << trace;
        // What the row stored: its file's objects, all under the class the check found.
        int objects = 0;
        for (const kvztest::ListedObject& o : stored)
            if (o.ll.find(dirs[k] + "/") != std::string::npos) {
                ++objects;
                EXPECT_NE(o.description.find(std::string("_SRV1@") + row.mc + "#"), std::string::npos)
                    << o.description;
            }
        EXPECT_EQ(objects > 0, row.done);
        if (row.log) {
            int logged = 0;
            for (const char* id : {"ZUQ0005I", "ZUQ0020I"})
                for (size_t at = activity.find("\t" + nodes[k] + "\t"); at != std::string::npos;
                     at = activity.find("\t" + nodes[k] + "\t", at + 1)) {
                    const size_t end = activity.find('\n', at);
                    if (activity.substr(at, end - at).find(id) != std::string::npos) ++logged;
                }
            EXPECT_EQ(logged, row.logged) << activity;
            EXPECT_EQ(kvztest::occurrences(trace, "ZUQ2002W"), row.logged < 2 ? 1u : 0u) << trace;
        }
    }
}

}  // namespace
