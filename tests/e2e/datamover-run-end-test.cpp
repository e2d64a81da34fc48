// datamover runs against the real service and store that must end by themselves and give each file
// its own result: a backup whose service falls silent after its Backup_OK (through a relay) ends
// with its failure once the service goes away, and what it reported saved restores byte-exact; a
// restore or inquire list with a name no query can carry gives that name its own "#ERROR"
// line and the reason, while the other files of the list go on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "framework/msg/reply-messages.h"
#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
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

// A run that never ends is the fault; a healthy one takes some seconds of the engine's pauses.
constexpr int kRunLimitSeconds = 240;

class DatamoverRunEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        kestel_ = new kvztest::KestelProcess();
        kestel_->writeProfile();
        kestel_->start();
        passwordRun_ = new ProgramResult(kvztest::storeNodePassword(*kestel_));
    }
    static void TearDownTestSuite() {
        delete passwordRun_;
        passwordRun_ = nullptr;
        delete kestel_;
        kestel_ = nullptr;
    }
    void SetUp() override { ASSERT_LE(passwordRun_->code, 1) << passwordRun_->out << passwordRun_->err; }

    // A datamover run in the service's folder; `port`: the service to talk to (0: the real one).
    static ProgramResult run(std::vector<std::string> args, uint16_t port = 0) {
        DatamoverCall call;
        call.seconds = kRunLimitSeconds;
        call.port = port;
        return runDatamover(*kestel_, std::move(args), call);
    }
    static std::string list(const std::string& name, const std::vector<std::string>& lines) {
        return writeList(*kestel_, name, lines);
    }
    // Files of the sizes in a folder of their own under `name`; their paths.
    static std::vector<std::string> makeFiles(const std::string& name, const std::vector<size_t>& sizes) {
        const std::string dir = kestel_->file(name + "-data");
        fs::create_directories(dir);
        std::vector<std::string> paths;
        uint32_t seed = 5;
        for (size_t i = 0; i < sizes.size(); ++i) {
            paths.push_back(dir + "/f" + std::to_string(i));
            std::ofstream(paths.back(), std::ios::binary) << kvztest::patternBytes(sizes[i], seed += 2);
        }
        return paths;
    }
    // The backup id of each "#SAVED" file of a run's output.
    static std::map<std::string, std::string> savedIds(const std::string& out) {
        std::map<std::string, std::string> ids;
        for (const std::string& line : tagged(out, "#SAVED")) {
            const size_t blank = line.find(' ');
            ids[line.substr(blank + 1)] = line.substr(0, blank);
        }
        return ids;
    }
    // A name of `length` characters in the service's folder, which no stored name can be.
    static std::string overlongName(size_t length) {
        const std::string dir = kestel_->file("");
        return dir + std::string(length - dir.size(), 'n');
    }

    static kvztest::KestelProcess* kestel_;
    static ProgramResult* passwordRun_;
};

kvztest::KestelProcess* DatamoverRunEnd::kestel_ = nullptr;
ProgramResult* DatamoverRunEnd::passwordRun_ = nullptr;

// The service's job falls silent after the run's first Backup_OK and stays connected: the run
// waits (its own time-out is ten minutes of silence, shown at engine level), and once the service
// goes away it ends with its failure; every file it said saved comes back byte-exact.
TEST_F(DatamoverRunEnd, ABackupWhoseServiceFallsSilentEndsWithItsFailureAndKeepsItsSavedFiles) {
    const std::vector<std::string> files = makeFiles("silent", {70000, 3000});
    std::vector<std::string> lines;
    for (const std::string& f : files) lines.push_back(f);
    const std::string input = list("silent-backup.lst", lines);

    Peer relay({Peer::relay(kestel_->port(), Backup_OK_Message::kType, std::chrono::milliseconds(200s))});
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
    EXPECT_EQ(backup.wait_for(0s), std::future_status::timeout) << "the run ended while its service stayed";
    EXPECT_TRUE(relay.finish()) << ::testing::PrintToString(relay.failures());  // the service goes away
    ASSERT_EQ(backup.wait_for(std::chrono::seconds(kRunLimitSeconds)), std::future_status::ready);
    const ProgramResult r = backup.get();
    ASSERT_NE(r.code, -1) << "the run did not end\n" << r.out;
    EXPECT_GE(r.code, 1) << r.out;

    const std::map<std::string, std::string> ids = savedIds(r.out);
    const std::string into = kestel_->file("silent-restored");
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
}

// A name of 333 characters among two stored files, in each list that queries by name (a delete
// list names backup ids only): the name gets one "#ERROR" line and the reason, no internal
// error, exit code 2; the other files have their results (restored byte-exact, found).
TEST_F(DatamoverRunEnd, AnOverlongNameInAListFailsAloneWhileTheOtherFilesGoOn) {
    const std::vector<std::string> files = makeFiles("overlong", {40000, 5000});
    const ProgramResult saved = run({"-f", "backup", "-i", list("overlong-backup.lst", files)});
    ASSERT_LE(saved.code, 1) << saved.out;
    const std::map<std::string, std::string> ids = savedIds(saved.out);
    ASSERT_EQ(ids.size(), 2u) << saved.out;
    const std::string& a = files[0];
    const std::string& b = files[1];
    const std::string overlong = overlongName(333);
    const std::string into = kestel_->file("overlong-restored");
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

}  // namespace
}  // namespace e2e
