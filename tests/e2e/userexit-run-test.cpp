// qx4uext2 as a child against the real service: logs archived through datamover into a store (one
// of them by a user exit started with its standard descriptors closed), retrieved back byte-exact
// under their own names, the right copy chosen across a database restore, a deleted archive log
// fetched back, and the failures of the road.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/userexit-environment.h"
#include "tests/support/closed-descriptors.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/text-count.h"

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

}  // namespace
}  // namespace e2e
