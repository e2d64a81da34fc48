// Whole runs of the driver program with the real agent program against a store made by vrqadm:
// backups of several files into multiplexed objects, inquiries, restores byte-exact with their
// times, and deletion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/os/process.h"
#include "platform/vrqapi/vrqapi.h"
#include "tests/classic/run-result.h"
#include "tests/support/classic-config.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/planted-target.h"
#include "tests/support/store-contents.h"
#include "tests/support/store.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace {

constexpr const char* kPassword = "Pa55-word";

using classictest::backupId;
using classictest::resultLines;
using classictest::RunResult;
using kvztest::modeOf;
using kvztest::ownerOf;

std::string vlqRcText(int16_t rc) {
    char text[1025] = {};
    vlqRCMsg(1, rc, text);
    return text;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class BackagentRun : public ::testing::Test {
  protected:
    BackagentRun() : store_({"--max-txn-objects", "20"}) {
        store_.addNode("NODE1", kPassword);
        store_.admin({"define-mc", "--store", store_.storeDir(), "--name", "DEFAULT", "--default"});
        dir_ = store_.folder();
        data_ = dir_ + "/data";
        std::filesystem::create_directories(data_);
        writeZuq();
    }

    // The profile (and below the configuration file) of runs in `folder`, the store's by default.
    void writeProfile(const std::string& text, int sessions, const std::string& agent = BACKAGENT,
                      const std::string& folder = "") const {
        std::ofstream(in(folder) + "/initSID.utl")
            << kvztest::classicProfile(agent, sessions, "SRV1", "NODE1", "DEFAULT", "", text);
    }

    // The agent program with VRQ_FAULTS given to the agent of index `agent` only.
    std::string faultyAgent(int agent, const std::string& faults, const std::string& folder = "",
                            int after = 0) const {
        return kvztest::writeFaultyAgent(in(folder) + "/faulty-agent", BACKAGENT, agent, faults, after);
    }

    void writeZuq(const std::string& folder = "") const {
        kvztest::writeClassicConfig(in(folder) + "/initSID.zuq", "SRV1", kPassword);
    }
    std::string in(const std::string& folder) const { return folder.empty() ? dir_ : folder; }

    // Files of mixed content: text, zero runs (a sparse file), random bytes; sizes around blocks.
    std::vector<std::string> makeFiles() {
        return kvztest::makeClassicFiles(data_, 7, 5 * 1024 * 1024 + 1, 3 * 1024 * 1024);
    }

    RunResult run(const std::string& function, const std::string& input,
                  const std::vector<std::string>& env = {"BI_CALLER=BRBACKUP", "BI_BACKUP=FULL",
                                                         "BI_REQUEST=NEW"},
                  const std::string& folder = "") const {
        const std::string list = in(folder) + "/input.lis";
        std::ofstream(list) << input;
        kvz::os::ProcessOptions options;
        options.argv = {CLASSIC_DRIVER, "-p", in(folder) + "/initSID.utl", "-f", function, "-i", list, "-c"};
        options.output = kvz::os::ProcessOptions::Output::Pipe;
        options.errorToOutput = true;
        options.inputNull = true;
        options.environment = {"VLQI_CONFIG=" + store_.optionFile(), "ZUQ_CATALOG=/nonexistent",
                               "SAPBACKUP=", "ORACLE_SID="};
        options.environment.insert(options.environment.end(), env.begin(), env.end());
        auto child = kvz::os::ChildProcess::start(options);
        RunResult r;
        r.out = child.readAll();
        r.status = child.wait();
        return r;
    }

    kvztest::Store store_;
    std::string dir_, data_;
};

TEST_F(BackagentRun, BackupInquireRestoreAndDelete) {
    for (const char* compression : {"RL_COMPRESSION 0\n", "RL_COMPRESSION 1\n"}) {
        SCOPED_TRACE(compression);
        std::filesystem::remove_all(dir_ + "/restored");
        std::filesystem::create_directories(dir_ + "/restored");
        writeProfile(std::string("MULTIPLEXING 3\n") + compression, 2);
        const std::vector<std::string> files = makeFiles();
        std::string list;
        for (const std::string& f : files) list += f + "\n";
        const RunResult b = run("backup", list);
        ASSERT_EQ(b.status, 0) << b.out;
        EXPECT_EQ(b.count("#SAVED "), static_cast<int>(files.size())) << b.out;
        const std::string objects = store_.admin({"list-objects", "--store", store_.storeDir()});
        EXPECT_NE(objects.find("zuqmux"), std::string::npos) << objects;
        EXPECT_NE(objects.find("mux"), std::string::npos) << objects;
        const std::string bid = backupId(b.out);
        ASSERT_EQ(bid.size(), 16u) << b.out;

        const RunResult q = run("inquire", bid + " " + files[2] + "\n");
        EXPECT_TRUE(q.has("#BACKUP " + bid + " " + files[2])) << q.out;

        // Times to restore: the originals are changed and moved away.
        std::vector<std::string> originals;
        std::vector<int64_t> mtimes;
        for (const std::string& f : files) {
            originals.push_back(readFile(f));
            struct stat st {};
            ::stat(f.c_str(), &st);
            mtimes.push_back(st.st_mtime);
            std::filesystem::remove(f);
        }
        std::string restoreList;
        for (size_t i = 0; i < files.size(); ++i)
            restoreList += bid + " " + files[i] + (i == 1 ? " " + dir_ + "/restored" : "") + "\n";
        const RunResult r =
            run("restore", restoreList, {"BI_CALLER=BRRESTORE", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.count("#RESTORED "), static_cast<int>(files.size())) << r.out;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string where =
                i == 1 ? dir_ + "/restored/" + std::filesystem::path(files[i]).filename().string() : files[i];
            EXPECT_TRUE(readFile(where) == originals[i]) << where;
            struct stat st {};
            ASSERT_EQ(::stat(where.c_str(), &st), 0) << where;
            EXPECT_EQ(st.st_mtime, mtimes[i]) << where;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << where;
        }

        const RunResult d = run("delete", bid + "\n");
        EXPECT_EQ(d.status, 0) << d.out;
        const RunResult q2 = run("inquire", bid + " " + files[2] + "\n");
        EXPECT_TRUE(q2.has("#NOTFOUND")) << q2.out;
        const std::string left = store_.admin({"list-objects", "--store", store_.storeDir()});
        EXPECT_EQ(left.find(bid), std::string::npos) << left;
    }
}

// A FIFO and a device among regular files fail by themselves with the reason they have, also when
// they would share a request with regular files; the run goes on and saves the others.
TEST_F(BackagentRun, AFifoAmongRegularFilesFailsAloneAndTheOthersAreSaved) {
    std::vector<std::string> files = makeFiles();
    const std::string fifo = data_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string device = "/dev/null";
    std::string list;
    for (size_t i = 0; i < files.size(); ++i)
        list += (i == 2 ? fifo + "\n" : "") + (i == 4 ? device + "\n" : "") + files[i] + "\n";
    for (const char* multiplexing : {"", "MULTIPLEXING 3\n"}) {
        SCOPED_TRACE(multiplexing);
        writeProfile(multiplexing, 2);
        const RunResult b = run("backup", list);
        EXPECT_EQ(b.status, 2) << b.out;
        for (const std::string& f : files) EXPECT_EQ(b.count(" " + f + "\n"), 1) << f << b.out;
        EXPECT_EQ(b.count("#SAVED "), static_cast<int>(files.size())) << b.out;
        EXPECT_EQ(b.count("#ERROR "), 2) << b.out;
        EXPECT_TRUE(b.has("#ERROR " + fifo + "\n")) << b.out;
        EXPECT_TRUE(b.has("#ERROR " + device + "\n")) << b.out;
        EXPECT_TRUE(b.has("ZUQ9100E: BACKINT error 'File '" + fifo +
                          "' cannot be saved : it is a FIFO, not a regular file.'.\n"))
            << b.out;
        EXPECT_TRUE(
            b.has("File '" + device + "' cannot be saved : it is a character device, not a regular file."))
            << b.out;
        EXPECT_FALSE(b.has("ZUQ1125W")) << b.out;  // nothing is retried
        EXPECT_FALSE(b.has("ZUQ9000E")) << b.out;
        EXPECT_FALSE(b.has("No such file or directory")) << b.out;
    }
}

// A transaction the store refuses on both of the agent's tries (full at the commit, or a refused
// block) costs its file one retry of the parent; the reason the store gave is shown once, where the
// bare return code is not. (Refused once, the agent mends it: AgentFaults.EveryStoreCall...)
TEST_F(BackagentRun, ARefusedTransactionShowsItsReasonAndIsRetried) {
    writeProfile("", 1);
    const std::string file = data_ + "/refused";
    std::ofstream(file) << std::string(100000, 'r');
    // A send that failed with a code of its own (the lost connection) is the reason: said once.
    const struct {
        const char* faults;
        int16_t reason;
    } cases[] = {
        {"vlqEndTxn:1-2:2302:reason=2901", 2901}, {"vlqSendData:1-2:157", 157}, {"vlqSendData:1-2:-50", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        const RunResult b = run("backup", file + "\n",
                                {"BI_CALLER=BRBACKUP", "BI_BACKUP=FULL", "BI_REQUEST=NEW",
                                 std::string("VRQ_FAULTS=") + c.faults});
        EXPECT_EQ(b.status, 1) << b.out;
        if (c.reason != 0) {
            EXPECT_EQ(b.count("Vorquay reason from session 1: '" + vlqRcText(c.reason) + "'\n"), 1) << b.out;
        } else {
            EXPECT_EQ(b.count("Vorquay error from session 1: '" + vlqRcText(-50) + "'\n"), 1) << b.out;
            EXPECT_FALSE(b.has("Vorquay reason")) << b.out;
        }
        EXPECT_TRUE(b.has("ZUQ1125W: The object '" + file + "' will be retried [1].\n")) << b.out;
        EXPECT_EQ(b.count("#SAVED "), 1) << b.out;
        EXPECT_FALSE(b.has("#ERROR")) << b.out;
    }
}

// One file saved under two backup ids (the runs' local times differ, so do their ids) and restored
// in one run by two agents at once: each target gets the version of its own line, and each line
// names its own id. With the first version damaged, only its line fails and the second version
// is still restored.
TEST_F(BackagentRun, OneFileUnderTwoBackupIdsRestoresEachVersionToItsOwnTarget) {
    writeProfile("FILE_RETRIES 1\n", 2);
    const std::string file = data_ + "/x";
    const std::vector<std::string> backupEnv = {"BI_CALLER=BRBACKUP", "BI_BACKUP=FULL", "BI_REQUEST=NEW"};
    std::vector<std::string> versions, bids;
    for (int v = 0; v < 2; ++v) {
        std::string bytes(size_t{3} * 1024 * 1024 - static_cast<size_t>(v) * 700000, '\0');
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * (v + 3)) % 251);
        std::ofstream(file, std::ios::binary) << bytes;
        std::vector<std::string> env = backupEnv;
        env.push_back(v == 0 ? "TZ=UTC0" : "TZ=UTC-3");
        const RunResult b = run("backup", file + "\n", env);
        ASSERT_EQ(b.status, 0) << b.out;
        versions.push_back(bytes);
        bids.push_back(backupId(b.out));
        ASSERT_EQ(bids.back().size(), 16u) << b.out;
    }
    ASSERT_NE(bids[0], bids[1]);
    std::filesystem::remove(file);

    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "first version damaged" : "both versions whole");
        if (damaged) {
            // The first version's data object loses its second half.
            bool cut = false;
            for (const kvztest::ListedObject& o : kvztest::listedObjects(store_)) {
                if (o.description.rfind(bids[0], 0) != 0) continue;
                char rel[64];
                std::snprintf(rel, sizeof rel, "/data/%02x/%lld.obj", static_cast<unsigned>(o.id & 0xff),
                              o.id);
                std::filesystem::resize_file(store_.storeDir() + rel, versions[0].size() / 2);
                cut = true;
            }
            ASSERT_TRUE(cut);
        }
        const std::string d1 = dir_ + "/d1", d2 = dir_ + "/d2";
        for (const std::string& d : {d1, d2}) {
            std::filesystem::remove_all(d);
            std::filesystem::create_directories(d);
        }
        const RunResult r =
            run("restore", bids[0] + " " + file + " " + d1 + "\n" + bids[1] + " " + file + " " + d2 + "\n",
                {"BI_CALLER=BRRESTORE", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        // Both requests were out at once.
        const std::string before = r.out.substr(0, r.out.find("do_restore_"));
        const RunResult early{0, before};
        ASSERT_EQ(early.count(" to running.\n"), 2) << r.out;
        EXPECT_EQ(r.count("#RESTORED " + bids[1] + " " + file + "\n"), 1) << r.out;
        EXPECT_TRUE(readFile(d2 + "/x") == versions[1]);
        if (!damaged) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.count("#RESTORED " + bids[0] + " " + file + "\n"), 1) << r.out;
            EXPECT_EQ(r.count("#RESTORED "), 2) << r.out;
            EXPECT_TRUE(readFile(d1 + "/x") == versions[0]);
        } else {
            EXPECT_EQ(r.status, 2) << r.out;
            EXPECT_EQ(r.count("#RESTORED "), 1) << r.out;
            EXPECT_EQ(r.count("#ERROR " + file + "\n"), 1) << r.out;
            EXPECT_FALSE(readFile(d1 + "/x") == versions[1]);
        }
    }
}

// One refused or broken call of the store at each query and read call of a restore, in the
// inquiring agent (1) or the first restoring one (2), with one file a request and with three:
// a query or a read refused before any byte of it went on, or the end of a read, is asked again by
// the agent on a new session (exit 0), a later read fault or a refused sign-on costs the request one retry
// (exit 1), and every stored file is restored byte-exact; a store that refuses every sign-on fails every file
// with exit code 2. A file is never reported missing, and each has one result line.
TEST_F(BackagentRun, AStorageFaultOfAQueryOrAReadCostsOnlyTheRequestItHit) {
    const std::vector<std::string> files = kvztest::makeClassicFiles(data_, 5, 400001, 150000);
    std::string list;
    for (const std::string& f : files) list += f + "\n";
    std::vector<std::string> originals;
    for (const std::string& f : files) originals.push_back(readFile(f));
    struct Case {
        const char* faults;
        int agent;
        int status;  // 2: every file fails
    };
    // The inquiring agent works alike for both ways of storing.
    const std::vector<Case> inquiring = {
        {"vlqBeginQuery:1:2900", 1, 0}, {"vlqGetNextQObj:1:-50", 1, 0}, {"vlqEndQuery:1:2900", 1, 0},
        {"vlqInit:1:137", 1, 1},        {"vlqInit:1+:137", 1, 2},
    };
    const std::vector<Case> restoring = {
        {"vlqBeginQuery:1:2900", 2, 0},   {"vlqGetNextQObj:1:-50", 2, 0}, {"vlqEndQuery:1:2900", 2, 0},
        {"vlqBeginGetData:1:2900", 2, 0}, {"vlqGetObj:1:-50", 2, 0},      {"vlqGetData:1:-50", 2, 1},
        {"vlqEndGetData:1:2900", 2, 0},   {"vlqInit:1:137", 2, 1},
    };
    const std::vector<std::string> restoreEnv = {"BI_CALLER=BRRESTORE", "BI_BACKUP=FULL", "BI_REQUEST=NEW"};
    for (const char* multiplexing : {"MULTIPLEXING 1\n", "MULTIPLEXING 3\n"}) {
        SCOPED_TRACE(multiplexing);
        const std::string profile = std::string(multiplexing) + "RETRY 0\nFILE_RETRIES 1\n";
        writeProfile(profile, 2);
        const RunResult b = run("backup", list);
        ASSERT_EQ(b.status, 0) << b.out;
        const std::string bid = backupId(b.out);
        ASSERT_EQ(bid.size(), 16u) << b.out;
        std::vector<Case> cases = restoring;
        if (multiplexing[13] == '1') cases.insert(cases.begin(), inquiring.begin(), inquiring.end());
        // Each case in a folder of its own, all written before any run starts; four runs at once.
        std::vector<std::string> folders, lists;
        for (size_t k = 0; k < cases.size(); ++k) {
            const std::string folder = dir_ + "/case" + std::to_string(k);
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder + "/restored");
            writeZuq(folder);
            writeProfile(profile, 2, faultyAgent(cases[k].agent, cases[k].faults, folder), folder);
            std::string restoreList;
            for (const std::string& f : files) restoreList += bid + " " + f + " " + folder + "/restored\n";
            folders.push_back(folder);
            lists.push_back(restoreList);
        }
        std::vector<RunResult> results(cases.size());
        for (size_t first = 0; first < cases.size(); first += 4) {
            std::vector<std::thread> runs;
            for (size_t k = first; k < cases.size() && k < first + 4; ++k)
                runs.emplace_back([&, k] { results[k] = run("restore", lists[k], restoreEnv, folders[k]); });
            for (std::thread& t : runs) t.join();
        }
        for (size_t k = 0; k < cases.size(); ++k) {
            const Case& c = cases[k];
            const RunResult& r = results[k];
            SCOPED_TRACE(std::string(c.faults) + " in agent " + std::to_string(c.agent));
            const RunResult lines = resultLines(r);
            EXPECT_EQ(lines.count("#NOTFOUND"), 0) << r.out;
            EXPECT_EQ(lines.count("\n"), static_cast<int>(files.size())) << r.out;
            for (size_t i = 0; i < files.size(); ++i) {
                const int restored = lines.count("#RESTORED " + bid + " " + files[i] + "\n");
                const int failed = lines.count("#ERROR " + files[i] + "\n");
                EXPECT_EQ(restored + failed, 1) << files[i] << r.out;
                EXPECT_LE(r.count("ZUQ1125W: The object '" + files[i] + "' will be retried"), 1) << r.out;
                const std::string where =
                    folders[k] + "/restored/" + std::filesystem::path(files[i]).filename().string();
                if (restored == 1) {
                    EXPECT_TRUE(readFile(where) == originals[i]) << where;
                }
            }
            EXPECT_EQ(r.status, c.status) << r.out;
            if (c.status == 2) {
                EXPECT_EQ(lines.count("#ERROR "), static_cast<int>(files.size())) << r.out;
                EXPECT_TRUE(r.has("Vorquay error from session ")) << r.out;
            } else {
                EXPECT_EQ(lines.count("#RESTORED "), static_cast<int>(files.size())) << r.out;
                EXPECT_EQ(r.has("ZUQ1125W: "), c.status == 1) << r.out;
                EXPECT_FALSE(r.has("2041")) << r.out;  // no call refused for the session's state
            }
        }
    }
}

// A store that refuses every sign-on answers no inquiry: each line fails, none is reported missing.
TEST_F(BackagentRun, AnInquiryThatTheStoreRefusesFailsEveryLine) {
    writeProfile("RETRY 0\nFILE_RETRIES 1\n", 1);
    const std::string a = data_ + "/a", b = data_ + "/b";
    for (const std::string& f : {a, b}) std::ofstream(f) << "contents of " << f << "\n";
    const RunResult saved = run("backup", a + "\n" + b + "\n");
    ASSERT_EQ(saved.status, 0) << saved.out;
    const std::string bid = backupId(saved.out);
    writeProfile("RETRY 0\nFILE_RETRIES 1\n", 1, faultyAgent(1, "vlqInit:*:137"));
    const RunResult q = run("inquire", bid + " " + a + "\n#NULL " + b + "\n" + bid + " #NULL\n");
    EXPECT_EQ(q.status, 2) << q.out;
    EXPECT_EQ(resultLines(q).out, "#ERROR " + a + "\n#ERROR " + b + "\n#ERROR " + bid + "\n") << q.out;
    EXPECT_EQ(q.count("ZUQ1125W: "), 3) << q.out;
}

// The last agent killed in the middle of its request, with one session and with two: an agent
// takes its place, and its files are retried once and saved or restored once.
TEST_F(BackagentRun, ALostLastAgentIsReplacedAndItsFilesAreRetried) {
    const std::vector<std::string> files = kvztest::makeClassicFiles(data_, 9, 3 * 1024 * 1024, 100000);
    std::string list;
    for (const std::string& f : files) list += f + "\n";
    std::vector<std::string> originals;
    for (const std::string& f : files) originals.push_back(readFile(f));
    const std::string target = dir_ + "/restored";
    for (const int sessions : {1, 2}) {
        SCOPED_TRACE(std::to_string(sessions) + " sessions");
        // The largest file goes first, to agent 1 (agent 2 starts once agent 1 announced itself),
        // which dies in its 20th block.
        writeProfile("", sessions, faultyAgent(1, "vlqSendData:20:kill", "", sessions == 2 ? 2 : 0));
        const RunResult b = run("backup", list);
        EXPECT_EQ(b.status, 1) << b.out;
        EXPECT_TRUE(b.has("The connection to session 1 was lost.")) << b.out;
        EXPECT_EQ(b.count("ZUQ1125W: The object '" + files[4] + "' will be retried [1].\n"), 1) << b.out;
        const RunResult saved = resultLines(b);
        EXPECT_EQ(saved.count("\n"), static_cast<int>(files.size())) << b.out;
        for (const std::string& f : files) EXPECT_EQ(saved.count(" " + f + "\n"), 1) << f << b.out;
        EXPECT_EQ(saved.count("#SAVED "), static_cast<int>(files.size())) << b.out;

        // From a backup whose first object is the largest file: the first restoring agent (2)
        // gets it and dies in it, after the other agent restored the rest.
        writeProfile("", sessions);
        const RunResult clean = run("backup", list);
        ASSERT_EQ(clean.status, 0) << clean.out;
        const std::string bid = backupId(clean.out);
        ASSERT_EQ(bid.size(), 16u) << clean.out;
        writeProfile("", sessions, faultyAgent(2, "vlqGetData:40:kill"));
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        std::string restoreList;
        for (const std::string& f : files) restoreList += bid + " " + f + " " + target + "\n";
        const RunResult r =
            run("restore", restoreList, {"BI_CALLER=BRRESTORE", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        // With two sessions, which agent takes the largest file is up to timing: when agent 2 got
        // only small ones it never reaches the fault, nothing is lost and the run is clean.
        if (sessions == 2 && !r.has("The connection to session 2 was lost.")) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.count("ZUQ1125W: "), 0) << r.out;
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_TRUE(r.has("The connection to session 2 was lost.")) << r.out;
            EXPECT_EQ(r.count("ZUQ1125W: "), 1) << r.out;
        }
        const RunResult restored = resultLines(r);
        EXPECT_EQ(restored.count("\n"), static_cast<int>(files.size())) << r.out;
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(restored.count("#RESTORED " + bid + " " + files[i] + "\n"), 1) << files[i] << r.out;
            const std::string where = target + "/" + std::filesystem::path(files[i]).filename().string();
            EXPECT_TRUE(readFile(where) == originals[i]) << where;
        }
    }
}

// A restore onto an existing FIFO fails without waiting for a reader, and the FIFO stays.
TEST_F(BackagentRun, ARestoreOntoAFifoFailsInsteadOfWaitingForAReader) {
    writeProfile("", 1);
    const std::string target = data_ + "/target";
    std::ofstream(target) << "saved contents\n";
    const RunResult b = run("backup", target + "\n");
    ASSERT_EQ(b.status, 0) << b.out;
    const std::string bid = backupId(b.out);
    ASSERT_EQ(bid.size(), 16u) << b.out;
    std::filesystem::remove(target);
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);

    // Should the agent wait at the FIFO after all, a reader comes at the hang guard and drains
    // it, so that the run ends and the test fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread rescue([&] {
        if (kvztest::waitUntil([&] { return done.load(); })) return;
        const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        char buf[65536];
        kvztest::waitUntil([&] {
            pollfd p{fd, POLLIN, 0};
            return done || (::poll(&p, 1, 0) > 0 && ::read(fd, buf, sizeof buf) < 0);
        });
        ::close(fd);
    });
    const RunResult r = run("restore", bid + " " + target + "\n",
                            {"BI_CALLER=BRRESTORE", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
    done = true;
    rescue.join();
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.count("#RESTORED "), 0) << r.out;
    EXPECT_TRUE(r.has("#ERROR " + target + "\n")) << r.out;
    EXPECT_TRUE(r.has("failed to open the file '" + target + "'")) << r.out;
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Targets beyond 255 characters: a folder the requests carry is restored into byte-exact also when
// the whole path is longer; a folder longer than a request carries, or a path beyond the system's
// limit, fails the file with "#ERROR", its reason and exit code 2, and the file is never reported
// missing.
TEST_F(BackagentRun, LongRestoreTargetsAreRestoredOrFailedNeverReportedMissing) {
    writeProfile("FILE_RETRIES 1\n", 1);
    const std::string file = data_ + "/" + std::string(120, 'n');
    const std::string contents = "saved contents of a long name\n";
    std::ofstream(file) << contents;
    const RunResult b = run("backup", file + "\n");
    ASSERT_EQ(b.status, 0) << b.out;
    const std::string bid = backupId(b.out);
    ASSERT_EQ(bid.size(), 16u) << b.out;
    std::filesystem::remove(file);

    std::string folder = dir_;
    while (folder.size() < 200) folder += "/" + std::string(40, 'd');
    folder = folder.substr(0, 255);
    std::filesystem::create_directories(folder);
    const std::string longFolder = folder + "/" + std::string(300 - folder.size() - 1, 'e');
    std::filesystem::create_directories(longFolder);
    std::string beyond = dir_;
    while (beyond.size() <= PATH_MAX) beyond += "/" + std::string(200, 'p');
    const struct {
        std::string folder;
        const char* reason;  // nullptr: restored
    } cases[] = {
        {folder, nullptr},
        {longFolder, "The target folder is 300 characters long, beyond the 255 characters"},
        {beyond, "characters long, beyond the system's limit of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.size());
        const std::string target = c.folder + "/" + std::string(120, 'n');
        ASSERT_GT(target.size(), 255u);
        const RunResult r = run("restore", bid + " " + file + " " + c.folder + "\n",
                                {"BI_CALLER=BRRESTORE", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        EXPECT_EQ(r.count("#NOTFOUND"), 0) << r.out;
        if (!c.reason) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(resultLines(r).out, "#RESTORED " + bid + " " + file + "\n") << r.out;
            EXPECT_EQ(readFile(target), contents);
            continue;
        }
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(resultLines(r).out, "#ERROR " + file + "\n") << r.out;
        EXPECT_TRUE(r.has("ZUQ9100E: BACKINT error '")) << r.out;
        EXPECT_TRUE(r.has(c.reason)) << r.out;
        EXPECT_FALSE(std::filesystem::exists(longFolder + "/" + std::string(120, 'n')));
    }
}

// Along the whole path of a target: another user's link as the target folder and one two levels
// up (in a sticky folder that everybody can write) are refused, and so is another user's file
// made beforehand in such a folder; each refused target gets its one line and "#ERROR", is never
// retried, and the run goes on. The same paths with root's own links are followed and written
// byte-exact. With one file an object and with the files multiplexed together.
TEST_F(BackagentRun, EveryLinkOnTheWayAndAnotherUsersFileAreRefusedOnceAndTheRunGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the planted links and files belong to another user";
    constexpr uid_t kOther = 1234;
    std::map<std::string, std::string> bytes;
    std::string list;
    for (int i = 1; i <= 5; ++i) {
        const std::string name = "x" + std::to_string(i);
        std::string b(size_t{70000} + static_cast<size_t>(i) * 9000, '\0');
        for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<char>((k * (i + 7)) % 253);
        std::ofstream(data_ + "/" + name, std::ios::binary) << b;
        bytes[name] = b;
        list += data_ + "/" + name + "\n";
    }
    for (const char* multiplexing : {"MULTIPLEXING 1\n", "MULTIPLEXING 3\n"}) {
        SCOPED_TRACE(multiplexing);
        writeProfile(multiplexing, 1);
        const RunResult b = run("backup", list);
        ASSERT_EQ(b.status, 0) << b.out;
        const std::string bid = backupId(b.out);
        ASSERT_EQ(bid.size(), 16u) << b.out;

        const std::string base = dir_ + "/walk";
        std::filesystem::remove_all(base);
        for (const char* d : {"etc", "deep/a/b", "tmp", "drop"})
            std::filesystem::create_directories(base + "/" + d);
        for (const char* d : {"tmp", "drop"}) ASSERT_EQ(::chmod((base + "/" + d).c_str(), 01777), 0);
        const std::vector<std::string> victims = {base + "/etc/x1", base + "/deep/a/b/x2"};
        for (const std::string& v : victims) {
            std::ofstream(v) << "secret";
            ASSERT_EQ(::chmod(v.c_str(), 0600), 0);
        }
        for (const auto& [name, to, owner] :
             std::vector<std::tuple<std::string, std::string, uid_t>>{{"rest", "../etc", kOther},
                                                                      {"up", "../deep", kOther},
                                                                      {"mine", "../etc", 0},
                                                                      {"mineup", "../deep", 0}}) {
            ASSERT_EQ(::symlink(to.c_str(), (base + "/tmp/" + name).c_str()), 0);
            ASSERT_EQ(::lchown((base + "/tmp/" + name).c_str(), owner, owner), 0);
        }
        const std::string theirs = base + "/drop/x5";
        std::ofstream(theirs) << "theirs";
        ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
        ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
        const std::map<std::string, std::string> into = {{"x1", base + "/tmp/rest"},
                                                         {"x2", base + "/tmp/up/a/b"},
                                                         {"x3", base + "/tmp/mine"},
                                                         {"x4", base + "/tmp/mineup/a/b"},
                                                         {"x5", base + "/drop"}};
        std::string lines;
        for (const auto& [name, folder] : into) lines += bid + " " + data_ + "/" + name + " " + folder + "\n";

        const RunResult r =
            run("restore", lines, {"BI_CALLER=BRRESTORE", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        EXPECT_EQ(r.status, 2) << r.out;
        for (const char* name : {"x1", "x2", "x5"}) {
            SCOPED_TRACE(name);
            const std::string file = data_ + "/" + name;
            EXPECT_EQ(r.count("File '" + into.at(name) + "/" + name +
                              "' cannot be created. Reason:  errno(13)  Permission denied"),
                      1)
                << r.out;
            EXPECT_EQ(r.count("#ERROR " + file + "\n"), 1) << r.out;
            EXPECT_EQ(r.count("The object '" + file + "' will be retried"), 0) << r.out;
        }
        if (std::string(multiplexing) == "MULTIPLEXING 1\n") {
            EXPECT_EQ(r.count("1125W"), 0) << r.out;
        }
        for (const std::string& v : victims) {
            EXPECT_EQ(readFile(v), "secret") << v;
            EXPECT_EQ(modeOf(v), 0600u) << v;
            EXPECT_EQ(ownerOf(v), 0u) << v;
        }
        EXPECT_EQ(readFile(theirs), "theirs");
        EXPECT_EQ(modeOf(theirs), 0666u);
        EXPECT_EQ(ownerOf(theirs), kOther);
        EXPECT_TRUE(readFile(base + "/etc/x3") == bytes.at("x3"));
        EXPECT_TRUE(readFile(base + "/deep/a/b/x4") == bytes.at("x4"));
        EXPECT_EQ(r.count("#RESTORED " + bid + " " + data_ + "/x3\n"), 1) << r.out;
        EXPECT_EQ(r.count("#RESTORED " + bid + " " + data_ + "/x4\n"), 1) << r.out;
        EXPECT_EQ(r.count("#RESTORED "), 2) << r.out;
    }
}

// What stands at one target name, and how many files an object holds.
struct TargetRow {
    kvztest::PlantedKind kind;
    int multiplexing;
};

std::string rowName(const ::testing::TestParamInfo<TargetRow>& info) {
    return std::string(kvztest::plantedName(info.param.kind)) + "Mux" +
           std::to_string(info.param.multiplexing);
}

class BackagentTargetRow : public BackagentRun, public ::testing::WithParamInterface<TargetRow> {
  protected:
    // Files x1..x4 saved with the row's multiplexing (x1..x3 share a request when it is 3): their
    // backup id.
    std::string backUpFour() {
        for (int i = 1; i <= 4; ++i) {
            std::string b(size_t{60000} + static_cast<size_t>(i) * 9000, '\0');
            for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<char>((k * (i + 5)) % 251);
            const std::string name = data_ + "/x" + std::to_string(i);
            std::ofstream(name, std::ios::binary) << b;
            bytes_[name] = b;
        }
        std::string list;
        for (const auto& [name, b] : bytes_) list += name + "\n";
        const RunResult b = run("backup", list);
        EXPECT_EQ(b.status, 0) << b.out;
        return backupId(b.out);
    }
    // A sticky folder everybody can write, holding root's 7000-byte file at x1's target.
    std::string dropFolder() const {
        const std::string drop = dir_ + "/drop";
        std::filesystem::create_directories(drop);
        EXPECT_EQ(::chmod(drop.c_str(), 01777), 0);
        std::ofstream(drop + "/x1") << std::string(7000, 'e');
        return drop;
    }
    std::string restoreLines(const std::string& bid, const std::string& folder) const {
        std::string lines;
        for (const auto& [name, b] : bytes_) lines += bid + " " + name + " " + folder + "\n";
        return lines;
    }

    std::map<std::string, std::string> bytes_;
};

// Root restores into a sticky folder everybody can write, in which another user put a link, a
// file, a FIFO (with a reader) or a folder at x2's target, the middle file of a request when
// multiplexed: x2 alone fails, once, with its reason and "#ERROR", and is not tried again; what
// stood there is left as it was; every other file, also of x2's request and root's existing file
// among them, is restored byte-exact and the run ends with exit code 2.
TEST_P(BackagentTargetRow, AnotherUsersEntryAtATargetCostsThatFileAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the planted entries belong to another user";
    writeProfile("MULTIPLEXING " + std::to_string(GetParam().multiplexing) + "\n", 1);
    const std::string bid = backUpFour();
    ASSERT_EQ(bid.size(), 16u);
    const std::string drop = dropFolder();
    const kvztest::PlantedTarget planted(GetParam().kind, drop + "/x2", dir_ + "/victim");
    ASSERT_TRUE(planted.made());

    const RunResult r =
        run("restore", restoreLines(bid, drop), {"BI_CALLER=BRRESTORE", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
    EXPECT_EQ(r.status, 2) << r.out;
    const std::string bad = data_ + "/x2";
    EXPECT_EQ(r.count("File '" + drop + "/x2' cannot be created. Reason:  errno(13)  Permission denied"), 1)
        << r.out;
    EXPECT_EQ(r.count("The object '" + bad + "' will be retried"), 0) << r.out;
    EXPECT_FALSE(r.has("ZUQ9000E")) << r.out;
    EXPECT_EQ(resultLines(r).count("#ERROR " + bad + "\n"), 1) << r.out;
    EXPECT_EQ(resultLines(r).count("\n"), 4) << r.out;
    for (const auto& [name, b] : bytes_) {
        if (name == bad) continue;
        EXPECT_EQ(r.count("#RESTORED " + bid + " " + name + "\n"), 1) << name << r.out;
        const std::string where = drop + "/" + std::filesystem::path(name).filename().string();
        EXPECT_TRUE(readFile(where) == b) << where;
    }
    EXPECT_TRUE(planted.leftAsItWas());
}

INSTANTIATE_TEST_SUITE_P(Planted, BackagentTargetRow,
                         ::testing::Values(TargetRow{kvztest::PlantedKind::OthersLink, 1},
                                           TargetRow{kvztest::PlantedKind::OthersFile, 1},
                                           TargetRow{kvztest::PlantedKind::OthersFifo, 1},
                                           TargetRow{kvztest::PlantedKind::OthersFolder, 1},
                                           TargetRow{kvztest::PlantedKind::OthersLink, 3},
                                           TargetRow{kvztest::PlantedKind::OthersFile, 3},
                                           TargetRow{kvztest::PlantedKind::OthersFifo, 3},
                                           TargetRow{kvztest::PlantedKind::OthersFolder, 3}),
                         rowName);

// Target kinds x one fault x layout, each row one run of the six files of RunTargetKinds: a target
// that is a file another target of the run reached first gets its own "#ERROR" with that reason
// while the first keeps its bytes and line; a refused read or a killed agent costs a retry, never
// the run; nothing the run did not make is removed (the file behind root's link out of the run
// above all), nothing of a lost target stays, and every file reported restored is byte-exact.
TEST_F(BackagentRun, EveryTargetIsJudgedByTheFileItIsUnderOneFault) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the links are root's";
    struct Row {
        int multiplexing;
        int sessions;
        const char* faults;  // of the first restoring agent (2)
    };
    const Row rows[] = {
        {1, 1, ""}, {1, 3, "vlqGetData:2:2900"}, {3, 1, "vlqGetData:2:2900"}, {3, 2, "vlqGetData:3:kill"}};
    // Each multiplexing's files in a folder of their own, saved once: leaf -> bytes, and the id.
    std::map<int, std::map<std::string, std::string>> bytesOf;
    std::map<int, std::string> bidOf;
    for (const int mux : {1, 3}) {
        const std::string folder = data_ + "/m" + std::to_string(mux);
        std::filesystem::create_directories(folder);
        std::string list;
        for (const std::string& leaf : kvztest::RunTargetKinds::leaves(false)) {
            const size_t i = bytesOf[mux].size() + 1;
            std::string b(size_t{300000} + i * 7000, '\0');
            for (size_t k = 0; k < b.size(); ++k)
                b[k] = static_cast<char>((k * (i + 3) + k / 977 + mux) % 253);
            std::ofstream(folder + "/" + leaf, std::ios::binary) << b;
            bytesOf[mux][leaf] = b;
            list += folder + "/" + leaf + "\n";
        }
        writeProfile("MULTIPLEXING " + std::to_string(mux) + "\n", 1);
        const RunResult b = run("backup", list);
        ASSERT_EQ(b.status, 0) << b.out;
        bidOf[mux] = backupId(b.out);
        ASSERT_EQ(bidOf[mux].size(), 16u) << b.out;
    }
    for (size_t k = 0; k < std::size(rows); ++k) {
        const Row& row = rows[k];
        SCOPED_TRACE(::testing::Message() << "MULTIPLEXING " << row.multiplexing << ", " << row.sessions
                                          << " sessions, " << row.faults);
        const std::string source = data_ + "/m" + std::to_string(row.multiplexing) + "/";
        writeProfile("MULTIPLEXING " + std::to_string(row.multiplexing) + "\n", row.sessions,
                     *row.faults != 0 ? faultyAgent(2, row.faults) : BACKAGENT);
        const kvztest::RunTargetKinds at(dir_ + "/kinds" + std::to_string(k), false);
        ASSERT_TRUE(at.made());
        std::string restoreList;
        for (const std::string& leaf : kvztest::RunTargetKinds::leaves(false))
            restoreList += bidOf[row.multiplexing] + " " + source + leaf + " " + at.into() + "\n";

        const RunResult r =
            run("restore", restoreList, {"BI_CALLER=BRRESTORE", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        const bool killed = std::string(row.faults).ends_with(":kill");
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_FALSE(r.has("ZUQ9000E")) << r.out;
        // Also after an agent was killed nothing it was writing reaches a name.
        EXPECT_TRUE(at.judged(
            r.out, [&](const std::string& leaf) { return source + leaf; }, bytesOf[row.multiplexing],
            !killed));
        // The fault came, and cost a retry (with several sessions the faulty agent may get no
        // request that reaches it).
        if (*row.faults != 0 && row.sessions == 1) {
            EXPECT_TRUE(r.has("will be retried")) << r.out;
        }
    }
}

// The target x partner table of a request of three files, x1 over root's existing file of 7000
// bytes: another user's FIFO at x2 is refused and costs x2 alone, once; x1 and x3 go again with no
// try counted, whatever FILE_RETRIES says, and a read of the store refused on both of the agent's
// tries on their next request costs them one try. Root's own FIFO with a reader or root's folder at x2 is a
// target that cannot be created, which fails the request as such a failure does; so does a read that fails at
// once. Whatever fails, x1 keeps its 7000 bytes and no x3 is left.
TEST_F(BackagentRun, ARefusedTargetCostsItsOwnFileAloneAndItsPartnersGoAgainUncounted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the planted entries belong to another user";
    struct Case {
        kvztest::PlantedKind kind;
        bool root;  // the FIFO given back to root
        const char* faults;
        int retries;
        const char* reason;
        bool partnersRestored;
    };
    const char* const refused = "File '%s/x2' cannot be created. Reason:  errno(13)  Permission denied";
    const Case cases[] = {
        {kvztest::PlantedKind::OthersFifo, false, "", 0, refused, true},
        {kvztest::PlantedKind::OthersFifo, false, "", 1, refused, true},
        {kvztest::PlantedKind::OthersFifo, false, "", 3, refused, true},
        {kvztest::PlantedKind::OthersFifo, false, "vlqGetObj:1-2:-50", 0, refused, false},
        {kvztest::PlantedKind::OthersFifo, false, "vlqGetObj:1-2:-50", 1, refused, true},
        {kvztest::PlantedKind::OthersFifo, true, "", 0, "ZUQ9000E", false},
        {kvztest::PlantedKind::OwnFolder, true, "", 0, "ZUQ9000E", false},
        {kvztest::PlantedKind::Nothing, false, "vlqGetObj:1-2:-50", 0, "#ERROR", false},
    };
    const std::string agent = faultyAgent(2, "vlqGetObj:1-2:-50");
    writeProfile("MULTIPLEXING 3\n", 1);
    std::string list;
    std::map<int, std::string> bytes;
    for (int i = 1; i <= 3; ++i) {
        const std::string name = data_ + "/x" + std::to_string(i);
        bytes[i] = std::string(size_t{30000} * static_cast<size_t>(i), static_cast<char>('a' + i));
        std::ofstream(name) << bytes[i];
        list += name + "\n";
    }
    const RunResult b = run("backup", list);
    ASSERT_EQ(b.status, 0) << b.out;
    const std::string bid = backupId(b.out);
    ASSERT_EQ(bid.size(), 16u) << b.out;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kvztest::plantedName(c.kind)) + (c.root ? " of root " : " ") + c.faults +
                     " FILE_RETRIES " + std::to_string(c.retries));
        writeProfile("MULTIPLEXING 3\nFILE_RETRIES " + std::to_string(c.retries) + "\n", 1,
                     *c.faults != 0 ? agent : BACKAGENT);
        const std::string drop = dir_ + "/drop";
        std::filesystem::remove_all(drop);
        std::filesystem::create_directories(drop);
        ASSERT_EQ(::chmod(drop.c_str(), 01777), 0);
        std::ofstream(drop + "/x1") << std::string(7000, 'e');
        const kvztest::PlantedTarget planted(c.kind, drop + "/x2", dir_ + "/victim");
        ASSERT_TRUE(planted.made());
        if (c.root) {
            ASSERT_EQ(::lchown((drop + "/x2").c_str(), 0, 0), 0);
        }
        std::string lines;
        for (int i = 1; i <= 3; ++i)
            lines += bid + " " + data_ + "/x" + std::to_string(i) + " " + drop + "\n";
        const RunResult r =
            run("restore", lines, {"BI_CALLER=BRRESTORE", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        EXPECT_EQ(r.status, 2) << r.out;
        std::string reason = c.reason;
        if (const size_t at = reason.find("%s"); at != std::string::npos) reason.replace(at, 2, drop);
        EXPECT_TRUE(r.has(reason)) << r.out;
        EXPECT_EQ(resultLines(r).count("\n"), 3) << r.out;
        EXPECT_EQ(resultLines(r).count("#ERROR " + data_ + "/x2\n"), 1) << r.out;
        for (const int i : {1, 3}) {
            const std::string name = data_ + "/x" + std::to_string(i);
            const std::string at = drop + "/x" + std::to_string(i);
            EXPECT_EQ(r.count("#RESTORED " + bid + " " + name + "\n"), c.partnersRestored ? 1 : 0) << r.out;
            if (c.partnersRestored) {
                EXPECT_TRUE(readFile(at) == bytes[i]) << at;
            } else if (i == 1) {
                EXPECT_TRUE(readFile(at) == std::string(7000, 'e')) << readFile(at).size();
            } else {
                EXPECT_FALSE(std::filesystem::exists(at));
            }
            // A partner of a refused target spends no try on it: only the store's fault counts.
            if (c.reason == refused) {
                EXPECT_EQ(r.count("Retry count for file '" + name + "'"), *c.faults != 0 ? 1 : 0) << r.out;
            }
        }
        if (!c.root) {
            EXPECT_TRUE(planted.leftAsItWas());
        }
    }
}

// Two classic restores at once into one folder, one of them with a store fault in its agent
// (none, one refused read, reads that fail from the third on), over new and over existing targets:
// every file either run reports restored holds the whole stored bytes at the end, every other
// target holds what stood there before or the whole stored bytes, never a part; each run gives
// each file one result line, and every file is restored by one of them at least (a target the
// other run holds or made meanwhile is refused as in use by another restore). Then a restore line given
// twice, with MULTIPLEXING 1 (two agents) and 3 (one request): one result line, byte-exact, no hang.
TEST_F(BackagentRun, TwoRestoresAtOnceIntoOneFolderNeverSpoilWhatEitherRestored) {
    std::map<std::string, std::string> bytes;  // leaf -> stored bytes
    std::map<int, std::string> bidOf;
    for (const int mux : {1, 3}) {
        const std::string folder = data_ + "/m" + std::to_string(mux);
        std::filesystem::create_directories(folder);
        std::string list;
        for (int i = 1; i <= 6; ++i) {
            const std::string leaf = "f" + std::to_string(i);
            bytes[leaf] = kvztest::patternBytes(size_t{90000} + static_cast<size_t>(i) * 23000,
                                                static_cast<uint32_t>(i));
            std::ofstream(folder + "/" + leaf, std::ios::binary) << bytes[leaf];
            list += folder + "/" + leaf + "\n";
        }
        writeProfile("MULTIPLEXING " + std::to_string(mux) + "\n", 1);
        const RunResult b = run("backup", list);
        ASSERT_EQ(b.status, 0) << b.out;
        bidOf[mux] = backupId(b.out);
        ASSERT_EQ(bidOf[mux].size(), 16u) << b.out;
    }
    const std::string source = data_ + "/m3/";
    const std::vector<std::string> env = {"BI_CALLER=BRRESTORE", "BI_BACKUP=FULL", "BI_REQUEST=NEW"};
    struct Row {
        const char* faults;  // of the first run's agent
        bool existing;
    };
    const Row rows[] = {
        {"", false}, {"vlqGetData:3:157", true}, {"vlqGetData:3+:-50", false}, {"vlqGetData:3+:-50", true}};
    for (size_t k = 0; k < std::size(rows); ++k) {
        const Row& row = rows[k];
        SCOPED_TRACE(std::string(row.existing ? "existing targets, " : "new targets, ") + row.faults);
        const std::string drop = dir_ + "/two" + std::to_string(k);
        std::filesystem::create_directories(drop);
        if (row.existing)
            for (const auto& [leaf, b] : bytes) std::ofstream(drop + "/" + leaf) << "old " << leaf;
        std::string lines;
        for (const auto& [leaf, b] : bytes) lines += bidOf[3] + " " + source + leaf + " " + drop + "\n";
        std::vector<std::string> folders;
        for (const char* name : {"a", "b"}) {
            const std::string folder = drop + "-" + name;
            std::filesystem::create_directories(folder);
            writeZuq(folder);
            const bool faulty = *name == 'a' && *row.faults != 0;
            writeProfile("MULTIPLEXING 3\n", 1, faulty ? faultyAgent(2, row.faults, folder) : BACKAGENT,
                         folder);
            folders.push_back(folder);
        }
        auto first = std::async(std::launch::async, [&] { return run("restore", lines, env, folders[0]); });
        const RunResult second = run("restore", lines, env, folders[1]);
        const RunResult one = first.get();
        std::map<std::string, int> restoredBy;
        for (const RunResult* r : {&one, &second}) {
            EXPECT_EQ(resultLines(*r).count("\n"), bytes.size()) << r->out;
            for (const auto& [leaf, b] : bytes)
                if (r->count("#RESTORED " + bidOf[3] + " " + source + leaf + "\n") == 1) ++restoredBy[leaf];
        }
        for (const auto& [leaf, b] : bytes) {
            const std::string at = drop + "/" + leaf;
            // The run without a fault restores it, or the other one did and it was refused as in use.
            EXPECT_GE(restoredBy[leaf], 1) << leaf << "\n" << one.out << second.out;
            const bool exists = std::filesystem::exists(at);
            const std::string now = exists ? readFile(at) : "";
            if (restoredBy[leaf] > 0) {
                EXPECT_TRUE(now == b) << at << " reported restored, holds " << now.size() << " bytes";
            } else {
                EXPECT_TRUE(now == b || (row.existing ? now == "old " + leaf : !exists))
                    << at << " holds " << now.size() << " bytes";
            }
        }
    }
    for (const int mux : {1, 3}) {
        SCOPED_TRACE("a line given twice, MULTIPLEXING " + std::to_string(mux));
        writeProfile("MULTIPLEXING " + std::to_string(mux) + "\n", 2);
        const std::string drop = dir_ + "/twice" + std::to_string(mux);
        std::filesystem::create_directories(drop);
        const std::string line = bidOf[mux] + " " + data_ + "/m" + std::to_string(mux) + "/f2 " + drop + "\n";
        const std::string other =
            bidOf[mux] + " " + data_ + "/m" + std::to_string(mux) + "/f3 " + drop + "\n";
        const RunResult r = run("restore", line + other + line, env);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(resultLines(r).count("\n"), 2) << r.out;
        EXPECT_EQ(r.count("#RESTORED "), 2) << r.out;
        EXPECT_TRUE(readFile(drop + "/f2") == bytes["f2"]);
        EXPECT_TRUE(readFile(drop + "/f3") == bytes["f3"]);
    }
}

// The folder of the run's ledger of targets in TMPDIR, when it is another user's (root only), open
// to others, or cannot be made (TMPDIR missing or not writable): the restore fails naming the
// ledger, every file gets "#ERROR", nothing is made at a target, and the folder stays as it was.
TEST_F(BackagentRun, ALedgerFolderThatCannotBeTheUsersOwnFailsTheRestoreNamingIt) {
    writeProfile("FILE_RETRIES 0\n", 1);
    std::ofstream(data_ + "/l1") << "ledger row";
    const RunResult b = run("backup", data_ + "/l1\n");
    ASSERT_EQ(b.status, 0) << b.out;
    const std::string bid = backupId(b.out);
    const std::string uid = std::to_string(::geteuid());
    struct Row {
        const char* what;
        std::string tmp;
        uid_t owner;  // of the planted folder, or -1: none planted
        mode_t mode;
    };
    const std::vector<Row> rows = {
        {"another user's", dir_ + "/t-planted", 65534, 0700},
        {"open to others", dir_ + "/t-open", ::geteuid(), 0755},
        {"TMPDIR missing", dir_ + "/t-missing", static_cast<uid_t>(-1), 0},
        {"TMPDIR not writable", "/proc", static_cast<uid_t>(-1), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.owner == 65534 && ::geteuid() != 0) continue;  // needs root to give it away
        const std::string ledgers = row.tmp + "/kvz-run-targets-" + uid;
        if (row.owner != static_cast<uid_t>(-1)) {
            std::filesystem::create_directories(ledgers);
            ASSERT_EQ(::chmod(ledgers.c_str(), row.mode), 0);
            ASSERT_EQ(::chown(ledgers.c_str(), row.owner, row.owner), 0);
        }
        const std::string drop = dir_ + "/ledger-drop";
        std::filesystem::create_directories(drop);
        const RunResult r =
            run("restore", bid + " " + data_ + "/l1 " + drop + "\n",
                {"BI_CALLER=BRRESTORE", "BI_BACKUP=FULL", "BI_REQUEST=NEW", "TMPDIR=" + row.tmp});
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(
            r.has("The restore ledger cannot be used: cannot use the folder of restore ledgers " + ledgers))
            << r.out;
        EXPECT_EQ(resultLines(r).count("#ERROR " + data_ + "/l1\n"), 1) << r.out;
        EXPECT_FALSE(std::filesystem::exists(drop + "/l1"));
        if (row.owner != static_cast<uid_t>(-1)) {
            EXPECT_EQ(ownerOf(ledgers), row.owner);
            EXPECT_EQ(modeOf(ledgers), row.mode);
            EXPECT_TRUE(std::filesystem::is_empty(ledgers));
        }
    }
}

}  // namespace

// Versioned full backups keep MAX_VERSIONS versions: the second run with 1 deletes the first run's
// objects (its stubs and data objects) and keeps its own.
TEST_F(BackagentRun, ASecondVersionedBackupDeletesTheFirstVersionOnly) {
    writeProfile("MULTIPLEXING 2\nMAX_VERSIONS 1\n", 1);
    const std::vector<std::string> files = {data_ + "/a", data_ + "/b", data_ + "/c"};
    for (const std::string& f : files) std::ofstream(f) << "contents of " << f << "\n";
    std::string list;
    for (const std::string& f : files) list += f + "\n";

    const RunResult first = run("backup", list);
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_FALSE(first.has("ZUQ0028I")) << first.out;
    const std::string firstBid = backupId(first.out);
    ASSERT_EQ(firstBid.size(), 16u) << first.out;

    const RunResult second = run("backup", list);
    ASSERT_EQ(second.status, 0) << second.out;
    const std::string secondBid = backupId(second.out);
    ASSERT_EQ(secondBid.size(), 16u) << second.out;
    EXPECT_TRUE(second.has("ZUQ0028I: Version 1 and older will be deleted.")) << second.out;

    // Both runs may share the backup id (it counts minutes); the descriptions end in the version.
    const std::string objects = store_.admin({"list-objects", "--store", store_.storeDir()});
    int kept = 0;
    std::istringstream lines(objects);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(firstBid) == std::string::npos && line.find(secondBid) == std::string::npos) continue;
        EXPECT_FALSE(line.ends_with(" 0001")) << objects;
        if (line.ends_with(" 0002")) ++kept;
    }
    EXPECT_EQ(kept, 4) << objects;  // two stubs and their data object, one single file
    EXPECT_NE(objects.find("zuqmux"), std::string::npos) << objects;
}

// The ids of the engine's backups come from the record beside KVZ_REGISTRY's registry file: two
// backups of one file back to back (in one minute or two) take ids of their own, in order, and the
// record holds them; with the record removed the next id follows the store's (the engine's objects);
// a damaged record, or a server that refuses the query of its ids also on a new session, fails the
// backup at its start with the reason, and nothing is stored.
TEST_F(BackagentRun, EachBackupTakesAnIdOfItsOwnFromTheRecord) {
    writeProfile("FILE_RETRIES 1\n", 1);
    const std::string file = data_ + "/x";
    const std::string record = dir_ + "/ids/kestel-backup-ids";
    auto backUp = [&](const std::string& bytes, const std::string& faults = "") {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        std::vector<std::string> env = {"BI_CALLER=BRBACKUP", "BI_BACKUP=FULL", "BI_REQUEST=NEW",
                                        "KVZ_REGISTRY=" + dir_ + "/ids/registry.reg"};
        if (!faults.empty()) env.push_back("VRQ_FAULTS=" + faults);
        return run("backup", file + "\n", env);
    };
    std::vector<std::string> ids;
    for (const char* bytes : {"first", "second"}) {
        const RunResult b = backUp(bytes);
        ASSERT_EQ(b.status, 0) << b.out;
        ids.push_back(backupId(b.out));
        ASSERT_EQ(ids.back().size(), 16u) << b.out;
    }
    EXPECT_LT(ids[0], ids[1]);
    for (const std::string& id : ids)
        EXPECT_NE(readFile(record).find(id), std::string::npos) << readFile(record);
    std::filesystem::remove(record);
    const RunResult after = backUp("after the removal");
    ASSERT_EQ(after.status, 0) << after.out;
    EXPECT_GT(backupId(after.out), ids[1]) << after.out;

    const size_t stored = kvztest::listedObjects(store_).size();
    // The two class queries of the server check come first; then the query of ids, asked twice.
    const struct {
        const char* damage;  // the record's text, or nothing
        const char* faults;
        std::string message;
    } refusals[] = {
        {nullptr, "vlqBeginQuery:3-4:-50",
         "ZUQ1228E: No backup id for this backup: server SRV1 refused the query of its ids: "},
        {"no record\n", "",
         "ZUQ1227E: No backup id for this backup: the record of backup ids '" + record +
             "' is damaged; it is kept as it is."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.message);
        const std::string before = c.damage ? std::string(c.damage) : readFile(record);
        if (c.damage) std::ofstream(record, std::ios::trunc) << c.damage;
        const RunResult b = backUp("refused", c.faults);
        EXPECT_EQ(b.status, 2) << b.out;
        EXPECT_TRUE(b.has(c.message)) << b.out;
        EXPECT_FALSE(b.has("#SAVED")) << b.out;
        EXPECT_EQ(readFile(record), before);
        EXPECT_EQ(kvztest::listedObjects(store_).size(), stored);
    }
}
