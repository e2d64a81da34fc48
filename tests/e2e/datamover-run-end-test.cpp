// datamover runs against the real service and store that must end by themselves and give each file
// its own result: a backup whose service falls silent after its Backup_OK (through a relay) ends
// with its failure once the service goes away, and what it reported saved restores byte-exact; a
// backup or restore whose service goes away gives every entry left unanswered its own "#ERROR"
// line; a restore or inquire list with a name no query can carry gives that name its own "#ERROR"
// line and the reason, while the other files of the list go on; started with its standard
// descriptors closed, a run is whole, and a service started that way still answers a job.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/msg/reply-messages.h"
#include "tests/e2e/datamover-suite.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/closed-descriptors.h"
#include "tests/support/kestel-process.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/program-run.h"
#include "tests/support/service-peer.h"
#include "tests/support/text-count.h"
#include "tests/support/wait.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvztest::ProgramResult;
using kvztest::readFile;
using Peer = kvztest::ServicePeer;

class DatamoverRunEnd : public DatamoverSuite {
  protected:
    // A datamover run in the service's folder; `port`: the service to talk to (0: the real one).
    static ProgramResult run(std::vector<std::string> args, uint16_t port = 0) {
        DatamoverCall call;
        call.seconds = kDatamoverRunLimitSeconds;
        call.port = port;
        return runDatamover(kestel(), std::move(args), call);
    }
    // Files of the sizes in a folder of their own under `name`; their paths.
    static std::vector<std::string> makeSized(const std::string& name, const std::vector<size_t>& sizes) {
        FileMap files;
        uint32_t seed = 5;
        for (size_t i = 0; i < sizes.size(); ++i)
            files["f" + std::to_string(i)] = kvztest::patternBytes(sizes[i], seed += 2);
        std::vector<std::string> paths;
        for (const auto& [path, bytes] : makeFiles(name, files)) paths.push_back(path);
        return paths;
    }
    // A name of `length` characters in the service's folder, which no stored name can be.
    static std::string overlongName(size_t length) {
        const std::string dir = file("");
        return dir + std::string(length - dir.size(), 'n');
    }
};

// The service's job falls silent after the run's first Backup_OK and stays connected: the run
// waits (its own time-out is ten minutes of silence, shown at engine level), and once the service
// goes away it ends with its failure, each file with its result line; every file it said saved
// comes back byte-exact.
TEST_F(DatamoverRunEnd, ABackupWhoseServiceFallsSilentEndsWithItsFailureAndKeepsItsSavedFiles) {
    const std::vector<std::string> files = makeSized("silent", {70000, 3000});
    std::vector<std::string> lines;
    for (const std::string& f : files) lines.push_back(f);
    const std::string input = list("silent-backup.lst", lines);

    Peer relay({Peer::relay(kestel().port(), Backup_OK_Message::kType, std::chrono::milliseconds(200s))});
    relay.start();
    // The run ends on every way out: the relay lets go, and the run's own limit kills it at last.
    std::future<ProgramResult> backup = std::async(std::launch::async, [&] {
        return run({"-f", "backup", "-i", input}, relay.port());
    });
    struct Release {
        Peer& peer;
        std::future<ProgramResult>& run;
        ~Release() {
            peer.release();
            if (run.valid()) run.wait();
        }
    } release{relay, backup};

    auto heard = [&relay] {
        for (const kvztest::PeerFrame& f : relay.received())
            if (f.type == Backup_OK_Message::kType) return true;
        return false;
    };
    ASSERT_TRUE(kvztest::waitUntil(heard)) << ::testing::PrintToString(relay.failures());
    EXPECT_FALSE(kvztest::isReady(backup)) << "the run ended while its service stayed";
    EXPECT_TRUE(relay.finish()) << ::testing::PrintToString(relay.failures());  // the service goes away
    ASSERT_TRUE(kvztest::waitUntil([&backup] { return kvztest::isReady(backup); }));
    const ProgramResult r = backup.get();
    ASSERT_NE(r.code, -1) << "the run did not end\n" << r.out;
    EXPECT_GE(r.code, 1) << r.out;

    // Every file has its one result line: the ones the lost service left get "#ERROR", after the
    // reason.
    const FileMap ids = savedIds(r.out);
    for (const std::string& f : files) {
        const size_t errors = kvztest::occurrences(r.out, "#ERROR " + f + "\n");
        EXPECT_EQ(errors + ids.count(f), 1u) << f << "\n" << r.out;
        if (errors != 0) {
            EXPECT_NE(r.out.find("2004E: Connection to KesTEL lost."), std::string::npos) << r.out;
            EXPECT_LT(r.out.find("2004E: Connection to KesTEL lost."), r.out.find("#ERROR " + f)) << r.out;
        }
    }
    const std::string into = file("silent-restored");
    fs::create_directories(into);
    std::vector<std::string> restoreLines;
    for (const auto& [file, id] : ids) restoreLines.push_back(id + " " + file + " " + into);
    ASSERT_FALSE(restoreLines.empty()) << "the file of the Backup_OK was said saved\n" << r.out;
    const ProgramResult back = run({"-f", "restore", "-i", list("silent-restore.lst", restoreLines)});
    EXPECT_LE(back.code, 1) << back.out;
    for (const auto& [file, id] : ids) {
        EXPECT_EQ(kvztest::occurrences(back.out, "#RESTORED " + id + " " + file + "\n"), 1u) << back.out;
        EXPECT_TRUE(readFile(into + "/" + fs::path(file).filename().string()) == readFile(file)) << file;
    }

    // A restore whose service goes away before its first request: each entry its own "#ERROR".
    Peer cut({Peer::relay(kestel().port(), Config_OK_Message::kType, std::chrono::milliseconds(200s))});
    cut.start();
    std::vector<std::string> lostLines = restoreLines;
    for (const std::string& f : files)
        if (ids.count(f) == 0) lostLines.push_back("#NULL " + f + " " + into);  // one the backup left
    std::future<ProgramResult> restore = std::async(std::launch::async, [&] {
        return run({"-f", "restore", "-i", list("lost-restore.lst", lostLines)}, cut.port());
    });
    Release releaseRestore{cut, restore};
    ASSERT_TRUE(kvztest::waitUntil([&cut] {
        for (const kvztest::PeerFrame& f : cut.received())
            if (f.type == Config_OK_Message::kType) return true;
        return false;
    })) << ::testing::PrintToString(cut.failures());
    EXPECT_TRUE(cut.finish()) << ::testing::PrintToString(cut.failures());
    ASSERT_TRUE(kvztest::waitUntil([&restore] { return kvztest::isReady(restore); }));
    const ProgramResult lost = restore.get();
    EXPECT_EQ(lost.code, 2) << lost.out;
    EXPECT_EQ(kvztest::occurrences(lost.out, "#"), lostLines.size()) << lost.out;
    for (const std::string& f : files)
        EXPECT_EQ(kvztest::occurrences(lost.out, "#ERROR " + f + "\n"), 1u) << lost.out;
}

// A name of 333 characters among two stored files, in each list that queries by name (a delete
// list names backup ids only): the name gets one "#ERROR" line and the reason, no internal
// error, exit code 2; the other files have their results (restored byte-exact, found).
TEST_F(DatamoverRunEnd, AnOverlongNameInAListFailsAloneWhileTheOtherFilesGoOn) {
    const std::vector<std::string> files = makeSized("overlong", {40000, 5000});
    const ProgramResult saved = run({"-f", "backup", "-i", list("overlong-backup.lst", files)});
    ASSERT_LE(saved.code, 1) << saved.out;
    const FileMap ids = savedIds(saved.out);
    ASSERT_EQ(ids.size(), 2u) << saved.out;
    const std::string& a = files[0];
    const std::string& b = files[1];
    const std::string overlong = overlongName(333);
    const std::string into = file("overlong-restored");
    fs::create_directories(into);

    auto refusedAlone = [&](const ProgramResult& r, size_t resultLines) {
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_EQ(kvztest::occurrences(r.out, "#ERROR " + overlong + "\n"), 1u) << r.out;
        EXPECT_NE(r.out.find("333"), std::string::npos) << "the reason\n" << r.out;
        EXPECT_EQ(r.out.find("Internal error"), std::string::npos) << r.out;
        EXPECT_EQ(kvztest::occurrences(r.out, "#"), resultLines) << r.out;
    };
    {
        SCOPED_TRACE("restore");
        const ProgramResult r = run({"-f", "restore", "-i",
                                     list("overlong-restore.lst", {ids.at(a) + " " + a + " " + into,
                                                                   ids.at(a) + " " + overlong + " " + into,
                                                                   ids.at(b) + " " + b + " " + into})});
        refusedAlone(r, 3);
        for (const std::string& f : {a, b}) {
            EXPECT_EQ(kvztest::occurrences(r.out, "#RESTORED " + ids.at(f) + " " + f + "\n"), 1u) << r.out;
            EXPECT_TRUE(readFile(into + "/" + fs::path(f).filename().string()) == readFile(f)) << f;
        }
    }
    {
        SCOPED_TRACE("inquire");
        const ProgramResult r = run(
            {"-f", "inquire", "-i",
             list("overlong-inquire.lst", {ids.at(a) + " " + a, "#NULL " + overlong, ids.at(b) + " " + b})});
        refusedAlone(r, 3);
        for (const std::string& f : {a, b})
            EXPECT_EQ(kvztest::occurrences(r.out, "#BACKUP " + ids.at(f) + " " + f + "\n"), 1u) << r.out;
    }
}

// Started with its standard descriptors closed (a cron job's `datamover ... <&- >&- 2>&-`), the
// run's connection never takes one of them: nothing the run prints reaches the service, and the
// backup is whole, its result in the output list.
TEST_F(DatamoverRunEnd, ClosedStandardDescriptorsAreNoConnection) {
    const std::vector<std::string> files = makeSized("closed-fds", {3000});
    const std::string input = list("closed-fds.lst", files);
    for (const std::vector<int>& closed : std::vector<std::vector<int>>{{0, 1, 2}}) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        const std::string outList = file("closed-fds.out"), shown = file("closed-fds.txt");
        std::filesystem::remove(outList);
        std::vector<std::string> env = kestel().clientEnvironment(kestel().port());
        env.insert(env.end(), {"BI_CALLER=BRBACKUP", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        const int code =
            kvztest::runWithClosedDescriptors({kvztest::KestelProcess::program("datamover"), "-f", "backup",
                                               "-i", input, "-o", outList, "-p", kestel().profile(), "-c"},
                                              env, closed, shown, "", kestel().folder());
        const std::string out = readFile(outList);
        EXPECT_LE(code, 1) << out << readFile(shown);
        EXPECT_EQ(savedIds(out).count(files[0]), 1u) << out;
    }
}

// kestel -console started with its standard descriptors closed (a service manager's start): they
// hold /dev/null, before and after a job, so neither its listening socket nor a job's connection
// or file takes one of them, and a password job through it gets its answer.
TEST_F(DatamoverRunEnd, AServiceStartedWithClosedStandardDescriptorsServesARun) {
    const uint16_t port = kvztest::KestelProcess::freePort();
    const kvz::os::ProcessOptions command = kestel().serviceCommand(port);
    const std::string shown = file("closed-service.txt");
    struct Service {
        pid_t pid;
        std::optional<int> code;
        ~Service() {
            if (!code) kvztest::waitForChild(pid, std::chrono::milliseconds(0));
        }
    } service{kvztest::startWithClosedDescriptors(command.argv, command.environment, {0, 1, 2}, shown, "",
                                                  kestel().workDir()),
              std::nullopt};
    ASSERT_TRUE(kvztest::waitUntil([&] {
        try {
            kvz::os::Socket::connect("127.0.0.1", port);
            return true;
        } catch (const kvz::os::SocketError&) {
            return false;
        }
    }));
    const auto standardDescriptors = [&] {
        std::vector<std::string> targets;
        for (int fd = 0; fd <= 2; ++fd)
            targets.push_back(
                fs::read_symlink("/proc/" + std::to_string(service.pid) + "/fd/" + std::to_string(fd))
                    .string());
        return targets;
    };
    const std::vector<std::string> devNull(3, "/dev/null");
    EXPECT_EQ(standardDescriptors(), devNull);
    // The password job: the service checks the node's password with the store and keeps it.
    DatamoverCall call;
    call.seconds = kDatamoverRunLimitSeconds;
    call.port = port;
    call.input = file("closed-service.pw");
    std::ofstream(call.input) << kvztest::KestelProcess::kPassword << "\n";
    const ProgramResult r = runDatamover(kestel(), {"-f", "password"}, call);
    EXPECT_LE(r.code, 1) << r.out << r.err;
    EXPECT_EQ(standardDescriptors(), devNull);
    ::kill(service.pid, SIGINT);
    service.code = kvztest::waitForChild(service.pid);
    EXPECT_EQ(service.code, 0);
}

}  // namespace
}  // namespace e2e
