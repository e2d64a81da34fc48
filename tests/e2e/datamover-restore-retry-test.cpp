// Restores through datamover against the real service and store while the store refuses reads:
// a single refused read costs one retry of its request, and the run ends with every file
// restored byte-exact and named once; a refusal that persists ends the run with its errors.
// One service serves the suite; each layout has its own profile, files and backup, and the
// layouts run side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/kestel-process.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/program-run.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;
using kvztest::readFile;

constexpr int kFiles = 12;
// A run that never ends is the fault; a healthy one takes some seconds of the engine's pauses.
constexpr int kRunLimitSeconds = 240;

std::string pattern(size_t size, uint32_t seed) {
    return kvztest::patternBytes(size, seed | 1u);
}

struct Layout {
    const char* name;
    const char* lines;
    int sessions;
    int files = kFiles;
};

class DatamoverRestoreRetry : public ::testing::Test {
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

    // A datamover run with the layout's profile in a folder of its own; `faults` for the store.
    static ProgramResult run(const Layout& l, std::vector<std::string> args, const std::string& faults = "") {
        const std::string profile = kestel_->file(std::string(l.name) + ".utl");
        const std::string dir = profile + ".d";
        fs::create_directories(dir);
        DatamoverCall call;
        call.profile = profile;
        call.environment = faultRules(faults);
        call.folder = dir;
        call.seconds = kRunLimitSeconds;
        return runDatamover(*kestel_, std::move(args), call);
    }
    static std::string list(const std::string& name, const std::vector<std::string>& lines) {
        return writeList(*kestel_, name, lines);
    }

    // The layout's profile and files, backed up: file -> backup id.
    static std::map<std::string, std::string> backUp(const Layout& l) {
        kestel_->writeProfile(l.lines, l.sessions, kestel_->file(std::string(l.name) + ".utl"));
        const std::string dir = kestel_->file(std::string(l.name) + "-data");
        fs::create_directories(dir);
        std::vector<std::string> lines;
        for (int i = 0; i < l.files; ++i) {
            const std::string file = dir + "/file-" + std::to_string(i);
            std::ofstream(file, std::ios::binary) << pattern(static_cast<size_t>(i) * 21000 + 5000, 77u + i);
            lines.push_back("\"" + file + "\"");
        }
        const ProgramResult saved =
            run(l, {"-f", "backup", "-i", list(std::string(l.name) + "-backup.lst", lines)});
        EXPECT_LE(saved.code, 1) << l.name << saved.out;
        std::map<std::string, std::string> ids;
        for (const std::string& line : tagged(saved.out, "#SAVED")) {
            const size_t blank = line.find(' ');
            ids[line.substr(blank + 1)] = line.substr(0, blank);
        }
        EXPECT_EQ(ids.size(), static_cast<size_t>(l.files)) << l.name << saved.out;
        return ids;
    }

    // Restores the files into a new folder with the faults given.
    static ProgramResult restore(const Layout& l, const std::map<std::string, std::string>& ids,
                                 const std::string& into, const std::string& faults) {
        fs::create_directories(into);
        std::vector<std::string> lines;
        for (const auto& [file, id] : ids) lines.push_back(id + " \"" + file + "\" \"" + into + "\"");
        const std::string name = fs::path(into).filename().string() + ".lst";
        return run(l, {"-f", "restore", "-i", list(name, lines)}, faults);
    }

    static kvztest::KestelProcess* kestel_;
    static ProgramResult* passwordRun_;
};

kvztest::KestelProcess* DatamoverRestoreRetry::kestel_ = nullptr;
ProgramResult* DatamoverRestoreRetry::passwordRun_ = nullptr;

const std::vector<Layout> kLayouts = {
    {"TwoSessionsTwoMultiplexed", "MULTIPLEXING 2\n", 2},
    {"OneSessionFiveMultiplexed", "MULTIPLEXING 5\n", 1},
    {"TwoSessionsThreeMultiplexedCompressed", "MULTIPLEXING 3\nRL_COMPRESSION 1\n", 2},
};

// The third read of the run is refused once: its request is tried again, the run ends, and each
// file is restored whole with exactly one result line.
TEST_F(DatamoverRestoreRetry, OneRefusedReadIsRetriedAndEveryFileIsRestoredOnce) {
    std::vector<std::thread> runs;
    for (const Layout& l : kLayouts) {
        runs.emplace_back([&l] {
            const std::map<std::string, std::string> ids = backUp(l);
            if (ids.empty()) return;
            const std::string into = kestel_->file(std::string(l.name) + "-restored");
            const ProgramResult r = restore(l, ids, into, "vlqGetData:3:157");
            ASSERT_NE(r.code, -1) << l.name << " did not end\n" << r.out;
            EXPECT_LE(r.code, 1) << l.name << "\n" << r.out;
            EXPECT_TRUE(tagged(r.out, "#ERROR").empty()) << l.name << "\n" << r.out;
            // The refusal happened and was retried.
            EXPECT_NE(r.out.find("will be retried [2]"), std::string::npos) << l.name << "\n" << r.out;
            EXPECT_EQ(r.out.find("will be retried [3]"), std::string::npos) << l.name << "\n" << r.out;
            std::map<std::string, int> named;
            for (const std::string& line : tagged(r.out, "#RESTORED"))
                ++named[line.substr(line.find(' ') + 1)];
            for (const auto& [file, id] : ids) {
                EXPECT_EQ(named[file], 1) << l.name << ": " << file << "\n" << r.out;
                const std::string restored = into + "/" + fs::path(file).filename().string();
                EXPECT_TRUE(fs::exists(restored)) << l.name << ": " << restored;
                EXPECT_TRUE(readFile(restored) == readFile(file)) << l.name << ": " << restored;
            }
        });
    }
    for (std::thread& t : runs) t.join();
}

// A compressed backup of 17 files in sets of three over two sessions; every second file is
// restored while the store refuses one object read and, just after it, one data read, so that
// both sessions fail at about the same moment. Each failure is retried under its own request: the
// run ends, each requested file is restored byte-exact with one result line, no other file is.
// Repeated by the soak script.
TEST_F(DatamoverRestoreRetry, ASubsetRestoreWithTwoRefusedReadsEndsWithEveryRequestedFileOnce) {
    const Layout l{"SeventeenFilesThreeMultiplexedCompressed", "MULTIPLEXING 3\nRL_COMPRESSION 1\n", 2, 17};
    const std::map<std::string, std::string> all = backUp(l);
    ASSERT_EQ(all.size(), 17u);
    std::map<std::string, std::string> ids;
    for (const auto& [file, id] : all) {
        const int n = std::stoi(file.substr(file.rfind('-') + 1));
        if (n % 2 == 1) ids[file] = id;
    }
    ASSERT_EQ(ids.size(), 8u);
    const std::string into = kestel_->file("subset-restored");
    const ProgramResult r = restore(l, ids, into, "vlqGetObj:3:157;vlqBeginGetData:4:157");
    ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
    EXPECT_LE(r.code, 1) << r.out;
    EXPECT_TRUE(tagged(r.out, "#ERROR").empty()) << r.out;
    EXPECT_NE(r.out.find("will be retried [2]"), std::string::npos) << r.out;
    std::map<std::string, int> named;
    for (const std::string& line : tagged(r.out, "#RESTORED")) ++named[line.substr(line.find(' ') + 1)];
    for (const auto& [file, id] : all) {
        const std::string restored = into + "/" + fs::path(file).filename().string();
        if (!ids.count(file)) {
            EXPECT_EQ(named.count(file), 0u) << file << "\n" << r.out;
            EXPECT_FALSE(fs::exists(restored)) << restored;
            continue;
        }
        EXPECT_EQ(named[file], 1) << file << "\n" << r.out;
        EXPECT_TRUE(fs::exists(restored) && readFile(restored) == readFile(file)) << restored << "\n"
                                                                                  << r.out;
    }
}

// Every read refused: the retries are used up, every file is named in exactly one error line
// (not again when the run ends) and the run ends with exit 2.
TEST_F(DatamoverRestoreRetry, AReadRefusedEveryTimeEndsTheRunWithItsErrors) {
    const Layout& l = kLayouts[0];
    const std::map<std::string, std::string> ids = backUp(l);
    ASSERT_FALSE(ids.empty());
    const ProgramResult r = restore(l, ids, kestel_->file("refused-restored"), "vlqGetData:*:157");
    ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_TRUE(tagged(r.out, "#RESTORED").empty()) << r.out;
    const std::map<std::string, int> errors = namedFiles(r.out, "#ERROR");
    EXPECT_EQ(errors.size(), ids.size()) << r.out;
    for (const auto& [file, id] : ids) {
        const auto it = errors.find(file);
        EXPECT_EQ(it == errors.end() ? 0 : it->second, 1) << file << "\n" << r.out;
    }
}

}  // namespace
}  // namespace e2e
