// qx4uext2 killed while its datamover saves the log, through the real service: the copy and the
// list it leaves behind stop nothing. The next archive of that log ends 0 with its record, a
// retrieve brings the log's bytes back, and the simulated database archives its later logs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process.h"
#include "tests/e2e/userexit-environment.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"
#include "tests/support/qx4-instance.h"
#include "tests/support/text-count.h"
#include "tests/support/wait.h"

namespace e2e {
namespace {

using kvztest::ProgramResult;
using kvztest::readFile;
using kvztest::textLines;

struct Running {
    pid_t pid = 0, parent = 0;
    char state = '?';
    std::vector<std::string> argv;
};

// The processes of the machine now (those that end while being read are left out). Never throws:
// /proc changes while it is read.
std::vector<Running> processes() {
    std::vector<Running> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::directory_entry& e = *it;
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readFile(e.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        Running r;
        r.pid = std::stoi(name);
        r.state = stat[close + 2];
        r.parent = std::atoi(stat.c_str() + close + 4);
        const std::string cmdline = readFile(e.path().string() + "/cmdline");
        for (size_t at = 0; at < cmdline.size();) {
            const size_t end = cmdline.find('\0', at);
            r.argv.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        if (!r.argv.empty()) out.push_back(r);
    }
    return out;
}

bool isProgram(const Running& r, const std::string& program) {
    return std::filesystem::path(r.argv[0]).filename() == program;
}

// Waits (bounded) for a qx4uext2 run with an argument holding `marker` to run its datamover,
// then kills the run with SIGKILL: the datamover's pid, 0 when none was seen.
pid_t killUserExitWhileDatamoverRuns(const std::string& marker) {
    pid_t killed = 0;
    kvztest::waitUntil([&] {
        const auto all = processes();
        for (const Running& u : all) {
            if (!isProgram(u, "qx4uext2") || u.state == 'Z') continue;
            bool ours = false;
            for (const std::string& a : u.argv) ours = ours || a.find(marker) != std::string::npos;
            if (!ours) continue;
            for (const Running& d : all) {
                if (d.parent != u.pid || !isProgram(d, "datamover")) continue;
                ::kill(u.pid, SIGKILL);
                killed = d.pid;
                return true;
            }
        }
        return false;
    });
    return killed;
}

// Waits (bounded) until the process has ended: the orphaned datamover of a killed run finishes or
// fails on its own.
bool waitGone(pid_t pid) {
    return kvztest::waitUntil([&] {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
    });
}

std::string content(const std::string& tag, size_t size) {
    std::string s = tag + "\n";
    for (size_t i = 0; s.size() < size; ++i) s.push_back(static_cast<char>((i * 37 + tag.size()) & 0xff));
    return s;
}

// The profile of the user exit with its folders under `folder`.
void writeUserExitProfile(const std::string& folder) {
    for (const char* d : {"arch", "uelog", "ret", "run"})
        std::filesystem::create_directories(folder + "/" + d);
    std::ofstream(folder + "/uext.ini")
        << "LOG_DB_NAME SAMPLE\nLOG_DB_NODE NODE0000\nLOG_ARCHIVE_PATH " << folder
        << "/arch\nLOG_USEREXIT_LOGPATH " << folder << "/uelog\nLOG_RETRIEVE_PATH " << folder
        << "/ret\nLOG_TRACE DETAIL\n";
}

std::string userExitLogs(const std::string& uelog) {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(uelog))
        if (e.path().filename().string().rfind("qx4uext2.log", 0) == 0) all += readFile(e.path().string());
    return all;
}

// Nothing of a run is left: no copy, no list, only the lock besides logs and traces.
void expectNothingLeft(const std::string& folder) {
    EXPECT_TRUE(std::filesystem::is_empty(folder + "/arch"));
    for (const auto& e : std::filesystem::directory_iterator(folder + "/uelog")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("qx4uext2.", 0) != 0) {
            EXPECT_EQ(name, "archive_in.lock");
        }
    }
}

TEST(KilledUserExit, NextArchiveOfTheLogRecordsItAndItsRetrieveBringsTheBytesBack) {
    kvztest::KestelProcess kestel;
    kestel.writeProfile("", 2);
    kestel.start();
    const ProgramResult password = kvztest::storeNodePassword(kestel);
    ASSERT_LE(password.code, 1) << password.out << password.err;
    const std::string folder = kestel.folder();
    writeUserExitProfile(folder);
    for (const char* d : {"logs", "diag"}) std::filesystem::create_directories(folder + "/" + d);
    const std::string log = content("S1", 40000);
    std::ofstream(folder + "/logs/S0000001.LOG", std::ios::binary) << log;
    const std::vector<std::string> env = userExitEnvironment(kestel, folder + "/uext.ini", folder + "/diag");
    auto args = [&](const std::string& request) {
        return std::vector<std::string>{"-OSLINUX",       "-RL1",        "-RQ" + request,
                                        "-DBSAMPLE",      "-NNNODE0000", "-LP" + folder + "/logs",
                                        "-LNS0000001.LOG"};
    };

    kvz::os::ProcessOptions o;
    o.argv = {kvztest::KestelProcess::program("qx4uext2")};
    for (const std::string& a : args("ARCHIVE")) o.argv.push_back(a);
    o.environment = env;
    o.inputNull = true;
    o.output = kvz::os::ProcessOptions::Output::Null;
    auto killed = kvz::os::ChildProcess::start(o);
    const pid_t datamover = killUserExitWhileDatamoverRuns(folder + "/logs");
    if (datamover == 0) killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
    ASSERT_NE(datamover, 0) << "datamover was never seen running";
    ASSERT_TRUE(waitGone(datamover));
    // The run left its copy and its list behind.
    EXPECT_FALSE(std::filesystem::is_empty(folder + "/arch"));
    size_t lists = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder + "/uelog"))
        lists += e.path().filename().string().rfind("archive_in.T", 0) == 0;
    EXPECT_EQ(lists, 1u);

    const ProgramResult again = kvztest::runProgram(kvztest::KestelProcess::program("qx4uext2"),
                                                    args("ARCHIVE"), env, folder + "/run");
    ASSERT_EQ(again.code, 0) << userExitLogs(folder + "/uelog");
    const auto archived = textLines(readFile(folder + "/diag/qx4recovery.SAMPLE.NODE0000.archive.log"));
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_NE(archived[0].find("/S0000001.LOG.SAMPLE.NODE0000."), std::string::npos) << archived[0];
    EXPECT_EQ(archived[0].substr(archived[0].size() - 2), "|0") << archived[0];
    expectNothingLeft(folder);

    // A restore of a backup without the log: the retrieve takes the copy just recorded.
    std::ofstream(folder + "/diag/qx4recovery.SAMPLE.NODE0000.backup.log")
        << "B|20200101000000|20200101001000|1|D|img|VRQ|X9000000.LOG|X9000001.LOG|0\r\n";
    std::ofstream(folder + "/diag/qx4recovery.SAMPLE.NODE0000.restore.log")
        << "R|20200101000000|20200102000000|1|D|img|VRQ|N/A|N/A|0\r\n";
    const ProgramResult back = kvztest::runProgram(kvztest::KestelProcess::program("qx4uext2"),
                                                   args("RETRIEVE"), env, folder + "/run");
    ASSERT_EQ(back.code, 0) << userExitLogs(folder + "/uelog");
    EXPECT_TRUE(readFile(folder + "/ret/S0000001.LOG") == log);
    expectNothingLeft(folder);
}

TEST(KilledUserExit, DatabaseArchivesItsLaterLogsAfterOneKilledArchive) {
    kvztest::Qx4Instance db;
    db.start();
    const std::string folder = db.kestel().folder();
    writeUserExitProfile(folder);
    // The instance's environment with the real user exit, which runs datamover from PATH.
    std::vector<std::string> env = db.environment();
    std::erase_if(env, [](const std::string& e) { return e.rfind("QX4_USEREXIT=", 0) == 0; });
    const char* path = std::getenv("PATH");
    env.insert(env.end(),
               {"QX4_USEREXIT=" + kvztest::KestelProcess::program("qx4uext2"),
                "QX4_UEXT2_PROFILE=" + folder + "/uext.ini",
                "PATH=" + kvztest::KestelProcess::program("") + ":" + (path ? path : "/usr/bin:/bin")});
    auto qx4 = [&](const std::vector<std::string>& args) {
        int code = -1;
        std::vector<std::string> argv = {kvztest::KestelProcess::program("qx4")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out = kvztest::runMerged(argv, env, code);
        return std::make_pair(code, out);
    };
    ASSERT_EQ(qx4({"create", "SAMPLE", "--log-size", "64"}).first, 0);
    // Each record fills a 64-byte log: every "log" closes one and hands it to the user exit.
    auto record = [&](int i) {
        return qx4({"log", "SAMPLE", "row " + std::to_string(i), std::string(80, 'r')});
    };

    std::pair<int, std::string> first;
    kvztest::JoiningThread closing([&] { first = record(0); });
    const pid_t datamover = killUserExitWhileDatamoverRuns(db.dbFolder());
    closing.join();
    ASSERT_NE(datamover, 0) << "datamover was never seen running" << first.second
                            << userExitLogs(folder + "/uelog");
    ASSERT_TRUE(waitGone(datamover));
    ASSERT_EQ(record(1).first, 0);

    // The killed log and the later one: one record each, and nothing left behind.
    std::set<std::string> logs;
    for (const std::string& l : textLines(readFile(db.diag() + "/qx4recovery.SAMPLE.NODE0000.archive.log"))) {
        EXPECT_EQ(l.substr(l.size() - 2), "|0") << l;
        const size_t at = l.find("/arch/");
        ASSERT_NE(at, std::string::npos) << l;
        EXPECT_TRUE(logs.insert(l.substr(at + 6, 12)).second) << l;
    }
    EXPECT_EQ(logs.size(), 2u) << userExitLogs(folder + "/uelog");
    expectNothingLeft(folder);
}

}  // namespace
}  // namespace e2e
