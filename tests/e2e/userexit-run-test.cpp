// qx4uext2 as a child against the real service: logs archived through datamover into a store (one
// of them by a user exit started with its standard descriptors closed), retrieved back byte-exact
// under their own names, the right copy chosen across a database restore, a deleted archive log
// fetched back, and the failures of the road.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/userexit-environment.h"
#include "tests/support/closed-descriptors.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/store-contents.h"
#include "tests/support/text-count.h"
#include "tests/support/wait.h"

namespace e2e {

using kvztest::ProgramResult;
using kvztest::readFile;
using kvztest::runProgram;
using kvztest::textLines;
namespace {

const std::string kArchiveLog = "diag/qx4recovery.SAMPLE.NODE0000.archive.log";
const std::string kRetrieveLog = "diag/qx4recovery.SAMPLE.NODE0000.retrieve.log";
const std::string kBackupLog = "diag/qx4recovery.SAMPLE.NODE0000.backup.log";
const std::string kRestoreLog = "diag/qx4recovery.SAMPLE.NODE0000.restore.log";

// Local time yyyy-mm-dd hh:00:00.
time_t localTime(int year, int month, int day, int hour) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

class UserExit : public ::testing::Test {
  protected:
    void SetUp() override {
        kestel_.writeProfile("", 2);
        kestel_.start();
        // The service keeps the node's password in the configuration file: the password job sets it.
        const ProgramResult password = kvztest::storeNodePassword(kestel_);
        ASSERT_LE(password.code, 1) << password.out << password.err;
        for (const char* d : {"logs", "arch", "uelog", "diag", "ret", "run1", "run2"})
            std::filesystem::create_directories(path(d));
        std::ofstream(path("uext.ini")) << "LOG_DB_NAME SAMPLE\nLOG_DB_NODE NODE0000\nLOG_ARCHIVE_PATH "
                                        << path("arch") << "\nLOG_USEREXIT_LOGPATH " << path("uelog")
                                        << "\nLOG_RETRIEVE_PATH " << path("ret") << "\nLOG_TRACE DETAIL\n";
    }
    std::string path(const std::string& name) const { return kestel_.file(name); }

    // The user exit's environment; `changes` replace or add variables ("NAME=" empties one).
    std::vector<std::string> environment(const std::vector<std::string>& changes = {}) const {
        std::vector<std::string> env = userExitEnvironment(kestel_, path("uext.ini"), path("diag"));
        for (const std::string& change : changes) {
            const std::string name = change.substr(0, change.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            env.push_back(change);
        }
        return env;
    }
    // The user exit's arguments after the program.
    std::vector<std::string> arguments(const std::string& request, const std::string& log) const {
        return {"-OSLINUX",           "-RL1",     "-RQ" + request, "-DBSAMPLE", "-NNNODE0000",
                "-LP" + path("logs"), "-LN" + log};
    }
    // Runs the user exit; `changes` replace or add variables ("NAME=" empties one).
    ProgramResult userExit(const std::string& request, const std::string& log,
                           const std::vector<std::string>& changes = {},
                           const std::string& runFolder = "run1") {
        return runProgram(kvztest::KestelProcess::program("qx4uext2"), arguments(request, log),
                          environment(changes), path(runFolder));
    }
    // Runs the user exit with its standard descriptors closed (`qx4uext2 <&- >&- 2>&-`) through a
    // stand-in datamover on PATH that notes what the user exit holds on them, one line each, and
    // runs the real one. Its exit code; `held`: the lines of each datamover call.
    int userExitClosed(const std::string& request, const std::string& log, std::string& held) {
        std::filesystem::create_directories(path("wrap"));
        const std::string wrapper = path("wrap/datamover"), noted = path("held-fds");
        std::filesystem::remove(noted);
        std::ofstream(wrapper) << "#!/bin/sh\nreadlink /proc/$PPID/fd/0 /proc/$PPID/fd/1 /proc/$PPID/fd/2 >> "
                               << noted << "\nexec " << kvztest::KestelProcess::program("datamover")
                               << " \"$@\"\n";
        ::chmod(wrapper.c_str(), 0755);
        std::vector<std::string> argv = arguments(request, log);
        argv.insert(argv.begin(), kvztest::KestelProcess::program("qx4uext2"));
        std::string searchPath = "PATH=" + path("wrap") + ":";
        for (const std::string& e : environment())
            if (e.rfind("PATH=", 0) == 0) searchPath += e.substr(5);
        const int code = kvztest::runWithClosedDescriptors(argv, environment({searchPath}), {0, 1, 2},
                                                           path("closed.txt"), "", path("run1"));
        held = readFile(noted);
        return code;
    }
    // Every user-exit log so far.
    std::string logText() const {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(path("uelog")))
            if (e.path().filename().string().rfind("qx4uext2.log", 0) == 0)
                all += readFile(e.path().string());
        return all;
    }
    // A database log file with the content and, when given, the modification time.
    void writeLog(const std::string& name, const std::string& content, time_t modified = 0) {
        std::ofstream(path("logs/" + name), std::ios::binary | std::ios::trunc) << content;
        if (modified == 0) return;
        const struct timespec times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path("logs/" + name).c_str(), times, 0), 0);
    }
    void append(const std::string& file, const std::string& text) {
        std::ofstream(path(file), std::ios::binary | std::ios::app) << text;
    }
    // Only the lock stays in the user-exit directory besides logs and traces.
    void expectNoListFiles() {
        for (const auto& e : std::filesystem::directory_iterator(path("uelog"))) {
            const std::string name = e.path().filename().string();
            if (name.rfind("qx4uext2.", 0) != 0) {
                EXPECT_EQ(name, "archive_in.lock");
            }
        }
        EXPECT_TRUE(std::filesystem::is_empty(path("arch")));
    }

    kvztest::KestelProcess kestel_;
};

std::string content(const std::string& tag, size_t size) {
    std::string s = tag + "\n";
    for (size_t i = 0; s.size() < size; ++i) s.push_back(static_cast<char>((i * 131 + tag.size()) & 0xff));
    return s;
}

TEST_F(UserExit, LogsArchivedAndRetrievedAcrossARestore) {
    const time_t jan10 = localTime(2026, 1, 10, 0), jan11 = localTime(2026, 1, 11, 0);
    const std::string first = content("S1 first", 70000), second = content("S1 second", 5000);
    const std::string log2 = content("S2", 20000), log3 = content("S3", 1);
    writeLog("S0000001.LOG", first, jan10);
    writeLog("S0000002.LOG", log2, jan10 + 6 * 3600);
    writeLog("S0000003.LOG", log3);

    // Two archives at once, then a third; each saves its log and then the recovery logs.
    ProgramResult one, two;
    std::thread t1([&] { one = userExit("ARCHIVE", "S0000001.LOG", {}, "run1"); });
    std::thread t2([&] { two = userExit("ARCHIVE", "S0000002.LOG", {}, "run2"); });
    t1.join();
    t2.join();
    ASSERT_EQ(one.code, 0) << logText();
    ASSERT_EQ(two.code, 0) << logText();
    // The third started with its standard descriptors closed: they hold /dev/null while its
    // datamover calls run (the log's and the archive log's), and it archives like the others.
    std::string held;
    ASSERT_EQ(userExitClosed("ARCHIVE", "S0000003.LOG", held), 0) << logText();
    EXPECT_EQ(held, "/dev/null\n/dev/null\n/dev/null\n/dev/null\n/dev/null\n/dev/null\n");
    // The same log again, changed a day later: a second copy.
    writeLog("S0000001.LOG", second, jan11);
    ASSERT_EQ(userExit("ARCHIVE", "S0000001.LOG").code, 0) << logText();

    const auto archived = textLines(readFile(path(kArchiveLog)));
    ASSERT_EQ(archived.size(), 4u);
    for (const char* name : {"S0000001.LOG", "S0000002.LOG", "S0000003.LOG"})
        EXPECT_EQ(
            kvztest::occurrences(readFile(path(kArchiveLog)), "/" + std::string(name) + ".SAMPLE.NODE0000."),
            name == std::string("S0000001.LOG") ? 2u : 1u)
            << name;
    for (const std::string& l : archived) {
        EXPECT_EQ(l.rfind("A|", 0), 0u) << l;
        EXPECT_EQ(l.substr(l.size() - 2), "|0") << l;
    }
    size_t savedLogs = 0, savedArchiveLogs = 0;  // each run saves its log and then the archive log
    for (const std::string& l : textLines(logText())) {
        if (l.rfind("#SAVED ", 0) != 0) continue;
        ++(l.ends_with(" " + path(kArchiveLog)) ? savedArchiveLogs : savedLogs);
    }
    EXPECT_EQ(savedLogs, 4u) << logText();
    EXPECT_EQ(savedArchiveLogs, 4u) << logText();
    expectNoListFiles();
    for (const char* name : {"S0000001.LOG", "S0000002.LOG", "S0000003.LOG"})
        std::filesystem::remove(path(std::string("logs/") + name));

    // The database restored the backup of Jan 10 10:00 holding S0000001 and S0000002, after an
    // earlier restore on Jan 1; the copies made between them are the ones of that backup's time.
    append(kBackupLog,
           "B|20251201000000|20251201001000|1|D|img1|VRQ|S0000000.LOG|S0000000.LOG|0\r\n"
           "B|20260110100000|20260110101000|1|D|img2|VRQ|S0000001.LOG|S0000002.LOG|0\r\n");
    append(kRestoreLog,
           "R|20251201000000|20260101000000|1|D|img1|VRQ|N/A|N/A|0\r\n"
           "R|20260110100000|20260110120000|1|D|img2|VRQ|N/A|N/A|0\r\n");
    for (const char* name : {"S0000001.LOG", "S0000002.LOG", "S0000003.LOG"})
        ASSERT_EQ(userExit("RETRIEVE", name).code, 0) << name << logText();
    EXPECT_EQ(readFile(path("ret/S0000001.LOG")), first);  // inside the range: the copy of its time
    EXPECT_EQ(readFile(path("ret/S0000002.LOG")), log2);
    EXPECT_EQ(readFile(path("ret/S0000003.LOG")), log3);  // outside: the latest copy
    const auto retrieved = textLines(readFile(path(kRetrieveLog)));
    ASSERT_EQ(retrieved.size(), 3u);
    for (const std::string& l : retrieved) EXPECT_EQ(l.rfind("G|", 0), 0u) << l;

    // A later restore of a backup without the log, and the archive log lost: it is fetched back
    // from the store, and the latest copy of the log is retrieved.
    append(kBackupLog, "B|20260201000000|20260201001000|1|D|img3|VRQ|S0000010.LOG|S0000020.LOG|0\r\n");
    append(kRestoreLog, "R|20260201000000|20260202000000|1|D|img3|VRQ|N/A|N/A|0\r\n");
    std::filesystem::remove(path(kArchiveLog));
    std::filesystem::remove(path("ret/S0000001.LOG"));
    ASSERT_EQ(userExit("RETRIEVE", "S0000001.LOG").code, 0) << logText();
    EXPECT_NE(logText().find("#NULL " + path(kArchiveLog)), std::string::npos) << logText();
    // "#NULL" brings back the newest saved archive log, with every record: each backup of it
    // got an id above the ones before, also within one minute.
    EXPECT_EQ(textLines(readFile(path(kArchiveLog))), archived);
    EXPECT_EQ(readFile(path("ret/S0000001.LOG")), second);
    EXPECT_EQ(textLines(readFile(path(kRetrieveLog))).size(), 4u);
    expectNoListFiles();
}

TEST_F(UserExit, FailuresOfTheRoad) {
    writeLog("S0000004.LOG", "log four\n");
    struct Case {
        std::string name;
        std::vector<std::string> changes;
        std::vector<std::string> inLog;
    } cases[] = {
        {"no datamover", {"PATH=/nonexistent"}, {"8940E", "8942E", "return code 16"}},
        {"no datamover profile", {"ZOLT_PROFILE="}, {"8950E", "ZOLT_PROFILE", "return code 16"}},
        {"no recovery-log directory", {"QX4_DIAGPATH="}, {"8950E", "QX4_DIAGPATH", "return code 16"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path("uelog"));
        std::filesystem::create_directories(path("uelog"));
        EXPECT_EQ(userExit("ARCHIVE", "S0000004.LOG", c.changes).code, 16);
        for (const std::string& text : c.inLog)
            EXPECT_NE(logText().find(text), std::string::npos) << text << logText();
        expectNoListFiles();
    }
    EXPECT_EQ(userExit("ARCHIVE", "S0000009.LOG").code, 0);
    EXPECT_NE(logText().find("8925W"), std::string::npos) << logText();

    // The service down: datamover fails, nothing is recorded.
    kestel_.stop();
    std::filesystem::remove_all(path("uelog"));
    std::filesystem::create_directories(path("uelog"));
    EXPECT_EQ(userExit("ARCHIVE", "S0000004.LOG").code, 16);
    EXPECT_NE(logText().find("8941I"), std::string::npos) << logText();
    EXPECT_NE(logText().find("8943E"), std::string::npos) << logText();
    EXPECT_FALSE(std::filesystem::exists(path(kArchiveLog)));
    expectNoListFiles();
    EXPECT_EQ(readFile(path("logs/S0000004.LOG")), "log four\n");
}

// Every call of the store that an archive's or a retrieve's datamover makes, the session's
// opening first, through the real service and store (VRQ_FAULTS in the user exit's environment,
// so each datamover it runs counts the calls from 1): refused once, the run asks once more and ends
// 0, the log archived once and retrieved byte-exact; refused for good, the run ends 16 naming the
// log, with no internal error, nothing stored or half-written; a "nothing matched" first answer or
// an object not there ends the retrieve 16 at once; killed at a call, the next run of the same
// request ends 0 and nothing is lost or left behind. The runs of a wave go side by side, each with
// its own profile, user-exit folder and retrieve folder, a few per core at a time.
TEST_F(UserExit, EveryStoreCallOfAnArchiveAndARetrieveCostsOneRetryOrFailsItsRunAlone) {
    enum Expect { Done, Fails, Killed };
    struct Row {
        const char* what;
        const char* faults;
        Expect expect;
        bool service = false;  // the faults are the service's (its server checks), on one of its own
    };
    const Row archives[] = {
        {"the opening's sign-on refused for its tries, the transaction's begin once",
         "vlqInit:1-4:-50;vlqBeginTxn:1:157", Done},
        {"the opening's session query refused for its tries, the object's send once",
         "vlqQuerySessInfo:1-4:157;vlqSendObj:1:-50", Done},
        {"the data refused once", "vlqSendData:1:157", Done},
        {"the object's end refused once", "vlqEndSendObj:1:-50", Done},
        {"the commit refused once", "vlqEndTxn:1:2302:reason=2901", Done},
        {"the service's management-class and stored-ids queries refused once",
         "vlqGetNextQObj:1:-50;vlqBeginQuery:3:157", Done, true},
        {"every opening refused", "vlqInit:*:-50", Fails},
        {"every data send refused", "vlqSendData:*:157", Fails},
        {"every query of the service refused", "vlqBeginQuery:*:157", Fails, true},
        {"killed at the data", "vlqSendData:1:kill", Killed},
        {"killed at the commit, its files in place", "vlqEndTxn:1:kill:at=files", Killed},
    };
    // Faults of one row hit different units (an opening and a refusal of the unit that needed it
    // are two faults of that unit).
    const Row retrieves[] = {
        {"the opening's sign-on refused for its tries, the read's object once",
         "vlqInit:1-4:-50;vlqGetObj:1:-50", Done},
        {"the opening's session query refused for its tries, the read's begin once",
         "vlqQuerySessInfo:1-4:157;vlqBeginGetData:1:157", Done},
        {"the queries' begins refused once, the read's data once",
         "vlqBeginQuery:1:-50;vlqBeginQuery:3:157;vlqGetData:1:157", Done},
        {"the stub query's answer refused once", "vlqGetNextQObj:1:-50", Done},
        {"the queries' ends refused once", "vlqEndQuery:1:157;vlqEndQuery:3:-50", Done},
        {"nothing matched after an answer", "vlqGetNextQObj:2:2", Done},
        {"every read refused", "vlqBeginGetData:*:157", Fails},
        {"nothing matched as the first answer", "vlqGetNextQObj:1:2", Fails},
        {"the object not there", "vlqGetObj:1:2", Fails},
        {"killed at the data", "vlqGetData:1:kill", Killed},
    };

    // One user exit of a wave: its request, log, faults and folder.
    struct Run {
        std::string request, log, faults, folder;
        std::string service = {};  // KESTEL_PORT of another service, or empty
    };
    auto logName = [](size_t i) {
        char name[16];
        std::snprintf(name, sizeof name, "T%07zu.LOG", i + 1);
        return std::string(name);
    };
    auto rowLog = [&](const std::string& folder) {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(path(folder + "/uelog")))
            if (e.path().filename().string().rfind("qx4uext2.log", 0) == 0)
                all += readFile(e.path().string());
        return all;
    };
    // The runs of a wave go a few per core at a time (kvztest::inWaves), each started as an
    // earlier one ends.
    auto wave = [&](const std::vector<Run>& runs) {
        std::vector<ProgramResult> results(runs.size());
        std::vector<std::vector<std::string>> changesOf(runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            const std::string& f = runs[i].folder;
            for (const char* d : {"/uelog", "/run", "/ret"}) std::filesystem::create_directories(path(f + d));
            std::ofstream(path(f + "/uext.ini"))
                << "LOG_DB_NAME SAMPLE\nLOG_DB_NODE NODE0000\nLOG_ARCHIVE_PATH " << path("arch")
                << "\nLOG_USEREXIT_LOGPATH " << path(f + "/uelog") << "\nLOG_RETRIEVE_PATH "
                << path(f + "/ret") << "\nLOG_TRACE DETAIL\n";
            std::vector<std::string> changes = {"QX4_UEXT2_PROFILE=" + path(f + "/uext.ini")};
            if (!runs[i].faults.empty()) changes.push_back("VRQ_FAULTS=" + runs[i].faults);
            if (!runs[i].service.empty()) changes.push_back(runs[i].service);
            changesOf[i] = std::move(changes);
        }
        kvztest::inWaves(runs.size(), [&](size_t i) {
            results[i] = userExit(runs[i].request, runs[i].log, changesOf[i], runs[i].folder + "/run");
        });
        return results;
    };
    // The store's stubs of a log's copies, and its records in the archive log.
    auto stored = [&](const std::string& log) {
        size_t n = 0;
        for (const kvztest::ListedObject& o : kvztest::listedObjects(kestel_.store()))
            n += o.filespace == "kvz" && (o.hl + o.ll).find("/" + log + ".") != std::string::npos;
        return n;
    };
    auto records = [&](const std::string& log) {
        return kvztest::occurrences(readFile(path(kArchiveLog)), "/" + log + ".SAMPLE.NODE0000.");
    };
    auto noInternalError = [&](const std::string& text) {
        EXPECT_EQ(text.find("9001E"), std::string::npos) << text;
        EXPECT_EQ(text.find("nternal error"), std::string::npos) << text;
    };
    // A retrieve's folder holds the log it brought back, nothing else.
    auto retrieved = [&](const std::string& folder, const std::string& log) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path(folder + "/ret")))
            names.push_back(e.path().filename().string());
        return names == std::vector<std::string>{log} ? readFile(path(folder + "/ret/" + log)) : "";
    };

    // Sessions enough for every run of a wave at once; a file is tried twice.
    kestel_.writeProfile("FILE_RETRIES 1\n", 24);
    std::vector<std::string> contents;
    std::vector<Run> first;
    std::vector<size_t> done;  // the archive rows whose logs the retrieves take
    for (size_t i = 0; i < std::size(archives); ++i) {
        contents.push_back(content("T" + std::to_string(i), 30000 + 997 * i));
        writeLog(logName(i), contents[i]);
        if (archives[i].service)
            first.push_back({"ARCHIVE", logName(i), "", "a" + std::to_string(i),
                             "KESTEL_PORT=" + std::to_string(kestel_.startAnother(
                                                  1, {std::string("VRQ_FAULTS=") + archives[i].faults}))});
        else
            first.push_back({"ARCHIVE", logName(i), archives[i].faults, "a" + std::to_string(i)});
        if (archives[i].expect == Done) done.push_back(i);
    }
    const std::vector<ProgramResult> archived = wave(first);
    // The second wave: the failed and killed archives again without faults, and the retrieves.
    std::vector<Run> second;
    std::vector<size_t> again;
    for (size_t i = 0; i < std::size(archives); ++i) {
        const Row& row = archives[i];
        SCOPED_TRACE(std::string("archive, ") + row.what + " (" + row.faults + ")");
        const std::string log = rowLog(first[i].folder);
        noInternalError(log);
        if (row.expect == Done) {
            EXPECT_EQ(archived[i].code, 0) << log;
            EXPECT_EQ(records(logName(i)), 1u) << log;
            EXPECT_EQ(stored(logName(i)), 1u) << log;
            continue;
        }
        EXPECT_NE(archived[i].code, 0) << log;
        if (row.expect == Fails) {
            EXPECT_EQ(archived[i].code, 16) << log;
            EXPECT_NE(log.find("8943E"), std::string::npos) << log;
            if (row.service) {
                EXPECT_NE(log.find("1201E"), std::string::npos) << log;
            }
            EXPECT_EQ(stored(logName(i)), 0u) << log;
            EXPECT_EQ(records(logName(i)), 0u) << log;
        }
        again.push_back(i);
        second.push_back({"ARCHIVE", logName(i), "", "b" + std::to_string(i)});
    }
    ASSERT_FALSE(done.empty());
    // A restore of a backup without the logs: each retrieve takes its log's latest copy.
    std::ofstream(path(kBackupLog))
        << "B|20200101000000|20200101001000|1|D|img|VRQ|X9000000.LOG|X9000001.LOG|0\r\n";
    std::ofstream(path(kRestoreLog)) << "R|20200101000000|20200102000000|1|D|img|VRQ|N/A|N/A|0\r\n";
    const size_t firstRetrieve = second.size();
    auto retrievedRow = [&](size_t r) { return done[r % done.size()]; };
    for (size_t r = 0; r < std::size(retrieves); ++r)
        second.push_back(
            {"RETRIEVE", logName(retrievedRow(r)), retrieves[r].faults, "r" + std::to_string(r)});
    const std::vector<ProgramResult> secondResults = wave(second);

    // The third wave: the failed and killed retrieves again without faults, and the logs archived
    // again retrieved.
    std::vector<Run> third;
    std::vector<std::pair<std::string, size_t>> expected;  // each run's log content row
    for (size_t k = 0; k < again.size(); ++k) {
        const size_t i = again[k];
        SCOPED_TRACE(std::string("archive again, ") + archives[i].what);
        EXPECT_EQ(secondResults[k].code, 0) << rowLog(second[k].folder);
        EXPECT_EQ(records(logName(i)), 1u);
        EXPECT_EQ(stored(logName(i)), 1u);
        third.push_back({"RETRIEVE", logName(i), "", "c" + std::to_string(i)});
        expected.push_back({third.back().folder, i});
    }
    EXPECT_TRUE(std::filesystem::is_empty(path("arch")));
    for (size_t r = 0; r < std::size(retrieves); ++r) {
        const Row& row = retrieves[r];
        const Run& run = second[firstRetrieve + r];
        const ProgramResult& result = secondResults[firstRetrieve + r];
        SCOPED_TRACE(std::string("retrieve, ") + row.what + " (" + row.faults + ")");
        const std::string log = rowLog(run.folder);
        noInternalError(log);
        if (row.expect == Done) {
            EXPECT_EQ(result.code, 0) << log;
            EXPECT_TRUE(retrieved(run.folder, run.log) == contents[retrievedRow(r)]) << log;
            continue;
        }
        EXPECT_NE(result.code, 0) << log;
        if (row.expect == Fails) {
            EXPECT_EQ(result.code, 16) << log;
            EXPECT_NE(log.find("8943E"), std::string::npos) << log;
        }
        EXPECT_FALSE(std::filesystem::exists(path(run.folder + "/ret/" + run.log))) << log;
        third.push_back({"RETRIEVE", run.log, "", run.folder});
        expected.push_back({run.folder, retrievedRow(r)});
    }
    const std::vector<ProgramResult> thirdResults = wave(third);
    for (size_t k = 0; k < third.size(); ++k) {
        SCOPED_TRACE("retrieve again of " + third[k].log + " in " + third[k].folder);
        EXPECT_EQ(thirdResults[k].code, 0) << rowLog(third[k].folder);
        EXPECT_TRUE(retrieved(third[k].folder, third[k].log) == contents[expected[k].second]);
    }
    noInternalError(kestel_.output());
}

}  // namespace
}  // namespace e2e
