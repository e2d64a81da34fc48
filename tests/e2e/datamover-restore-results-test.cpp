// Restores through datamover against the real service and store where an object set fails for good
// or the list asks for one file twice: every request of the restore list ends with exactly one
// result line, a failed set costs its own files only, and every restored file is byte-exact. Also
// a password run that cannot store the password does not end as if it had.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/e2e/small-file-system.h"
#include "tests/support/kestel-process.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/program-run.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;
using kvztest::readFile;

// A run that never ends is the fault; a healthy one takes some seconds of the engine's pauses.
constexpr int kRunLimitSeconds = 240;

struct SavedFile {
    std::string path;
    std::string id;
};

class DatamoverRestoreResults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        kestel_ = new kvztest::KestelProcess();
        kestel_->writeProfile();
        kestel_->start();
        // Before any password is stored: a BRARCHIVE password run stores none.
        std::ofstream(kestel_->file("pw")) << kvztest::KestelProcess::kPassword << "\n";
        DatamoverCall call;
        call.caller = "BRARCHIVE";
        call.input = kestel_->file("pw");
        archivePasswordRun_ = new ProgramResult(runDatamover(*kestel_, {"-f", "password"}, call));
        configAfterArchiveRun_ = new std::string(readFile(kestel_->file("initQX4.bki")));
        passwordRun_ = new ProgramResult(kvztest::storeNodePassword(*kestel_));
    }
    static void TearDownTestSuite() {
        delete archivePasswordRun_;
        delete configAfterArchiveRun_;
        delete passwordRun_;
        archivePasswordRun_ = nullptr;
        configAfterArchiveRun_ = nullptr;
        passwordRun_ = nullptr;
        delete kestel_;
        kestel_ = nullptr;
    }
    void SetUp() override { ASSERT_LE(passwordRun_->code, 1) << passwordRun_->out << passwordRun_->err; }

    // A datamover run with the profile `name` in a folder of its own; `faults` for the store.
    static ProgramResult run(const std::string& name, std::vector<std::string> args,
                             const std::string& faults = "") {
        const std::string profile = kestel_->file(name + ".utl");
        const std::string dir = profile + ".d";
        fs::create_directories(dir);
        DatamoverCall call;
        call.profile = profile;
        call.environment = faultRules(faults);
        call.folder = dir;
        call.seconds = kRunLimitSeconds;
        return runDatamover(*kestel_, std::move(args), call);
    }

    // Writes the profile `name` and the files of the sizes given (in this order in the backup
    // list, so MULTIPLEXING puts neighbours into one object set) and backs them up.
    static std::vector<SavedFile> backUp(const std::string& name, const std::string& lines, int sessions,
                                         const std::vector<std::pair<std::string, size_t>>& files) {
        kestel_->writeProfile(lines, sessions, kestel_->file(name + ".utl"));
        const std::string dir = kestel_->file(name + "-data");
        fs::create_directories(dir);
        std::vector<std::string> list;
        std::vector<SavedFile> saved;
        uint32_t seed = 11;
        for (const auto& [file, size] : files) {
            const std::string path = dir + "/" + file;
            std::ofstream(path, std::ios::binary) << kvztest::patternBytes(size, seed += 2);
            list.push_back("\"" + path + "\"");
            saved.push_back({path, ""});
        }
        const ProgramResult r =
            run(name, {"-f", "backup", "-i", writeList(*kestel_, name + "-backup.lst", list)});
        EXPECT_LE(r.code, 1) << name << r.out;
        for (const std::string& line : tagged(r.out, "#SAVED")) {
            const size_t blank = line.find(' ');
            for (SavedFile& f : saved)
                if (f.path == line.substr(blank + 1)) f.id = line.substr(0, blank);
        }
        for (const SavedFile& f : saved) EXPECT_FALSE(f.id.empty()) << f.path << "\n" << r.out;
        return saved;
    }

    // A restore of each (file, folder) request in order.
    static ProgramResult restore(const std::string& name,
                                 const std::vector<std::pair<SavedFile, std::string>>& asked,
                                 const std::string& faults = "") {
        std::vector<std::string> lines;
        for (const auto& [file, into] : asked) {
            fs::create_directories(into);
            lines.push_back(file.id + " \"" + file.path + "\" \"" + into + "\"");
        }
        return run(name, {"-f", "restore", "-i", writeList(*kestel_, name + "-restore.lst", lines)}, faults);
    }

    static std::string restoredCopy(const SavedFile& f, const std::string& into) {
        return into + "/" + fs::path(f.path).filename().string();
    }

    static kvztest::KestelProcess* kestel_;
    static ProgramResult* archivePasswordRun_;
    static std::string* configAfterArchiveRun_;
    static ProgramResult* passwordRun_;
};

kvztest::KestelProcess* DatamoverRestoreResults::kestel_ = nullptr;
ProgramResult* DatamoverRestoreResults::archivePasswordRun_ = nullptr;
std::string* DatamoverRestoreResults::configAfterArchiveRun_ = nullptr;
ProgramResult* DatamoverRestoreResults::passwordRun_ = nullptr;

// `big` and `small` share one data object, `tiny` is in the next. The first set fails for good (every
// try of it asks its read twice: once more on a new session):
// its files are named once each, `tiny` is still restored, and a file whose bytes were restored
// whole before its set failed keeps its "#RESTORED".
struct FailedSetCase {
    const char* name;
    const char* faults;      // for the store; empty: none
    size_t smallFileSystem;  // bytes of the folder `big` and `small` go to; 0: an ordinary one
    int smallRestored;       // 1: `small` is restored whole, 0: it is not, -1: either
};

class FailedSet : public DatamoverRestoreResults, public ::testing::WithParamInterface<FailedSetCase> {};

TEST_P(FailedSet, CostsItsOwnFilesOnlyAndEveryFileHasOneResult) {
    const FailedSetCase& c = GetParam();
    const std::vector<SavedFile> files =
        backUp(c.name, "MULTIPLEXING 2\n", 1, {{"big", 900 * 1024}, {"small", 5000}, {"tiny", 3000}});
    ASSERT_EQ(files.size(), 3u);
    const SavedFile& big = files[0];
    const SavedFile& small = files[1];
    const SavedFile& tiny = files[2];

    const std::string setInto = kestel_->file(std::string(c.name) + "-set");
    const std::string tinyInto = kestel_->file(std::string(c.name) + "-tiny");
    std::unique_ptr<SmallFileSystem> mount;
    if (c.smallFileSystem > 0) {
        mount = std::make_unique<SmallFileSystem>(setInto, c.smallFileSystem);
        if (!mount->skipReason().empty()) GTEST_SKIP() << mount->skipReason();
    }
    const ProgramResult r = restore(c.name, {{big, setInto}, {small, setInto}, {tiny, tinyInto}}, c.faults);
    ASSERT_NE(r.code, -1) << c.name << " did not end\n" << r.out;
    EXPECT_EQ(r.code, 2) << r.out;

    const std::map<std::string, int> restored = namedFiles(r.out, "#RESTORED");
    const std::map<std::string, int> errors = namedFiles(r.out, "#ERROR");
    auto count = [](const std::map<std::string, int>& m, const std::string& f) {
        const auto it = m.find(f);
        return it == m.end() ? 0 : it->second;
    };
    EXPECT_EQ(count(errors, big.path), 1) << r.out;
    EXPECT_EQ(count(restored, big.path), 0) << r.out;
    EXPECT_EQ(count(restored, small.path) + count(errors, small.path), 1) << r.out;
    if (c.smallRestored >= 0) {
        EXPECT_EQ(count(restored, small.path), c.smallRestored) << r.out;
    }
    EXPECT_EQ(count(restored, tiny.path), 1) << r.out;
    EXPECT_EQ(count(errors, tiny.path), 0) << r.out;
    EXPECT_TRUE(readFile(restoredCopy(tiny, tinyInto)) == readFile(tiny.path));
    if (count(restored, small.path) == 1) {
        EXPECT_TRUE(readFile(restoredCopy(small, setInto)) == readFile(small.path));
    }
}

INSTANTIATE_TEST_SUITE_P(Restore, FailedSet,
                         ::testing::Values(FailedSetCase{"RefusedReads", "vlqBeginGetData:1-8:157", 0, 0},
                                           FailedSetCase{"TooSmallFileSystem", "", 256 * 1024, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// One file asked for into two folders (and a neighbour of its set into one): each request is
// restored byte-exact and named once.
TEST_F(DatamoverRestoreResults, OneFileIntoTwoFoldersGetsBothFilesAndTwoResults) {
    for (int sessions : {1, 2}) {
        const std::string name = "TwoFolders" + std::to_string(sessions);
        const std::vector<SavedFile> files =
            backUp(name, "MULTIPLEXING 2\n", sessions, {{"a", 70000}, {"b", 40000}});
        ASSERT_EQ(files.size(), 2u);
        const std::string first = kestel_->file(name + "-first");
        const std::string second = kestel_->file(name + "-second");
        const ProgramResult r = restore(name, {{files[0], first}, {files[0], second}, {files[1], first}});
        ASSERT_NE(r.code, -1) << name << " did not end\n" << r.out;
        EXPECT_LE(r.code, 1) << name << "\n" << r.out;
        EXPECT_TRUE(tagged(r.out, "#ERROR").empty()) << name << "\n" << r.out;
        const std::map<std::string, int> restored = namedFiles(r.out, "#RESTORED");
        EXPECT_EQ(restored.at(files[0].path), 2) << name << "\n" << r.out;
        EXPECT_EQ(restored.at(files[1].path), 1) << name << "\n" << r.out;
        EXPECT_TRUE(readFile(restoredCopy(files[0], first)) == readFile(files[0].path)) << name;
        EXPECT_TRUE(readFile(restoredCopy(files[0], second)) == readFile(files[0].path)) << name;
        EXPECT_TRUE(readFile(restoredCopy(files[1], first)) == readFile(files[1].path)) << name;
    }
}

// A BRARCHIVE run never writes the configuration file: its password run verifies the password but
// says it was not stored and ends with an error; the BRBACKUP run after it stores it.
TEST_F(DatamoverRestoreResults, APasswordRunAsBrarchiveSaysThePasswordIsNotStored) {
    const ProgramResult& r = *archivePasswordRun_;
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("Password successfully verified"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1225E: The password of server SRV1 was verified but not stored"), std::string::npos)
        << r.out;
    EXPECT_TRUE(configAfterArchiveRun_->empty());
    EXPECT_FALSE(readFile(kestel_->file("initQX4.bki")).empty());
}

}  // namespace
}  // namespace e2e
