// Restores through datamover against the real service and store, as root into a folder everybody
// may write (1777) in which another user (uid 1234) put something at some target names: each such
// target costs its own file alone, in every layout. A table over sessions and MULTIPLEXING (1/1,
// 2/2, 3/3, 2/5) and what stands at the names (another user's link, file, FIFO or folder; a folder
// of root's; nothing wrong); in each run the bad names fall on the first file of the first set
// (stream 0), the last file of the second (the last stream) and the middle one of the third.
// Each case backs its files up once and restores them twice through one service, once with one
// refused read: every other file is restored byte-exact with one "#RESTORED", each bad
// one gets one "#ERROR" (and at most one ZUQ4001E: never a retry), what stood there is left as it
// was, and the run ends with exit 2. Run as root (the planted entries are given to another user).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/kestel-process.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/planted-target.h"
#include "tests/support/program-run.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;
using kvztest::readFile;

constexpr int kRunLimitSeconds = 240;

struct Layout {
    const char* name;
    int sessions;
    int mux;
};

using kvztest::PlantedKind;
using kvztest::PlantedTarget;

void PrintTo(const Layout& l, std::ostream* out) {
    *out << l.name;
}

// The files of a layout: four stored sets of `mux` (at least four files). The service stores the
// largest first, so sizes fall with the name and set k holds files k*mux to k*mux + mux - 1.
int fileCount(const Layout& l) {
    return std::max(4 * l.mux, 4);
}
std::string fileName(int i) {
    return (i < 10 ? "f0" : "f") + std::to_string(i);
}
std::string fileBytes(const Layout& l, int i) {
    return kvztest::patternBytes(3000u + static_cast<size_t>(fileCount(l) - 1 - i) * 4000u, 90u + i);
}

// The bad names: the first of the first set, the last of the second, the middle of the third.
std::set<int> badFiles(const Layout& l) {
    std::set<int> bad = {0, 2 * l.mux - 1};
    if (l.mux >= 3) bad.insert(2 * l.mux + l.mux / 2);
    return bad;
}

class DatamoverTarget : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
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
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the planted entries belong to another user";
        ASSERT_LE(passwordRun_->code, 1) << passwordRun_->out << passwordRun_->err;
    }

    // datamover with the profile `name`.utl in a folder of its own.
    static ProgramResult run(const std::string& name, std::vector<std::string> args,
                             const std::string& faults = "") {
        DatamoverCall call;
        call.profile = kestel_->file(name + ".utl");
        call.folder = call.profile + ".d";
        call.environment = faultRules(faults);
        call.seconds = kRunLimitSeconds;
        fs::create_directories(call.folder);
        return runDatamover(*kestel_, std::move(args), call);
    }

    // Writes the profile and backs up `count` files of bytes(i) in a new folder `name`-data: the
    // backup id of each file's path.
    template <class Bytes>
    static std::map<std::string, std::string> backUp(const std::string& name, const std::string& profileLines,
                                                     int sessions, int count, Bytes bytes) {
        kestel_->writeProfile(profileLines, sessions, kestel_->file(name + ".utl"));
        const std::string dir = kestel_->file(name + "-data");
        fs::create_directories(dir);
        std::vector<std::string> lines;
        for (int i = 0; i < count; ++i) {
            std::ofstream(dir + "/" + fileName(i), std::ios::binary) << bytes(i);
            lines.push_back("\"" + dir + "/" + fileName(i) + "\"");
        }
        const ProgramResult saved =
            run(name, {"-f", "backup", "-i", writeList(*kestel_, name + "-b.lst", lines)});
        EXPECT_LE(saved.code, 1) << saved.out;
        std::map<std::string, std::string> ids;
        for (const std::string& line : tagged(saved.out, "#SAVED")) {
            const size_t blank = line.find(' ');
            ids[line.substr(blank + 1)] = line.substr(0, blank);
        }
        EXPECT_EQ(ids.size(), static_cast<size_t>(count)) << saved.out;
        return ids;
    }

    // A new folder `into` of mode 1777 with the kind planted at the names given.
    static std::vector<std::unique_ptr<PlantedTarget>> plantFolder(const std::string& into, PlantedKind kind,
                                                                   const std::set<int>& names) {
        fs::create_directories(into);
        EXPECT_EQ(::chmod(into.c_str(), 01777), 0);
        std::vector<std::unique_ptr<PlantedTarget>> planted;
        for (int i : names) {
            planted.push_back(std::make_unique<PlantedTarget>(kind, into + "/" + fileName(i),
                                                              into + "/../victim-" + fileName(i)));
            EXPECT_TRUE(planted.back()->made()) << fileName(i);
        }
        return planted;
    }

    // Restores every file into `into` (the list named after its parent folder).
    static ProgramResult restore(const std::string& name, const std::map<std::string, std::string>& ids,
                                 const std::string& into, const std::string& faults) {
        std::vector<std::string> lines;
        for (const auto& [file, id] : ids) lines.push_back(id + " \"" + file + "\" \"" + into + "\"");
        const std::string list =
            writeList(*kestel_, fs::path(into).parent_path().filename().string() + "-r.lst", lines);
        return run(name, {"-f", "restore", "-i", list}, faults);
    }

    // One restore's result: the bad files refused once and failed once, every other file restored
    // once and byte-exact.
    static void expectResult(const ProgramResult& r, const std::map<std::string, std::string>& ids,
                             const std::string& into, const std::set<std::string>& bad, bool refusedRead) {
        ASSERT_NE(r.code, -1) << "the restore did not end\n" << r.out;
        const std::string all = r.out + r.err;
        if (!bad.empty())
            EXPECT_EQ(r.code, 2) << r.out;
        else
            EXPECT_LE(r.code, 1) << r.out;  // warnings only
        if (refusedRead) {
            EXPECT_NE(r.out.find("will be retried [2]"), std::string::npos) << r.out;
        }
        const std::map<std::string, int> restored = namedFiles(r.out, "#RESTORED");
        const std::map<std::string, int> failed = namedFiles(r.out, "#ERROR");
        for (const auto& [file, id] : ids) {
            const std::string name = fs::path(file).filename().string();
            const std::string target = into + "/" + name;
            const auto count = [&](const std::map<std::string, int>& m) {
                const auto it = m.find(file);
                return it == m.end() ? 0 : it->second;
            };
            if (bad.count(name)) {
                EXPECT_EQ(count(failed), 1) << name << "\n" << r.out;
                EXPECT_EQ(count(restored), 0) << name << "\n" << r.out;
                // Never retried. A target that fails while another failure rebuilds its session
                // (a set's second bad target, a refused read) is given up without its own line.
                EXPECT_LE(kvztest::occurrences(all, "4001E: File '" + target + "' cannot be created"), 1u)
                    << name << "\n"
                    << all;
            } else {
                EXPECT_EQ(count(restored), 1) << name << "\n" << r.out;
                EXPECT_EQ(count(failed), 0) << name << "\n" << r.out;
                EXPECT_TRUE(fs::is_regular_file(target) && readFile(target) == readFile(file)) << target;
            }
        }
    }

    static kvztest::KestelProcess* kestel_;
    static ProgramResult* passwordRun_;
};

kvztest::KestelProcess* DatamoverTarget::kestel_ = nullptr;
ProgramResult* DatamoverTarget::passwordRun_ = nullptr;

class DatamoverTargetTable : public DatamoverTarget,
                             public ::testing::WithParamInterface<std::tuple<Layout, PlantedKind>> {};
using DatamoverTargetDefaultProfile = DatamoverTarget;

TEST_P(DatamoverTargetTable, EachBadTargetCostsItsFileAloneAndTheRunEnds) {
    const auto& [l, kind] = GetParam();
    const std::string name = std::string(l.name) + "-" + kvztest::plantedName(kind);
    const std::map<std::string, std::string> ids =
        backUp(name, "MULTIPLEXING " + std::to_string(l.mux) + "\nRETRY 3\nBATCH ON\nEXITONERROR 10\n",
               l.sessions, fileCount(l), [&l](int i) { return fileBytes(l, i); });
    ASSERT_EQ(ids.size(), static_cast<size_t>(fileCount(l)));
    std::set<std::string> bad;
    if (kind != PlantedKind::Nothing)
        for (int i : badFiles(l)) bad.insert(fileName(i));

    struct Restore {
        std::string into;
        std::string faults;
        std::vector<std::unique_ptr<PlantedTarget>> planted;
        ProgramResult result;
    };
    Restore runs[2] = {{kestel_->file(name + "-plain/into"), "", {}, {}},
                       {kestel_->file(name + "-refused-read/into"), "vlqGetData:3:157", {}, {}}};
    for (Restore& r : runs)
        r.planted = plantFolder(r.into, kind, kind == PlantedKind::Nothing ? std::set<int>{} : badFiles(l));
    // One after the other: two restores at once through one service give a file two result lines
    // (an open fault, not this rule's).
    for (Restore& r : runs) r.result = restore(name, ids, r.into, r.faults);
    for (const Restore& r : runs) {
        SCOPED_TRACE(r.faults.empty() ? "plain" : "one refused read");
        expectResult(r.result, ids, r.into, bad, !r.faults.empty());
        for (const auto& p : r.planted) EXPECT_TRUE(p->leftAsItWas());
    }
}

const Layout kLayouts[] = {
    {"OneSessionOneStream", 1, 1},
    {"TwoSessionsTwoStreams", 2, 2},
    {"ThreeSessionsThreeStreams", 3, 3},
    {"TwoSessionsFiveStreams", 2, 5},
};

INSTANTIATE_TEST_SUITE_P(
    Targets, DatamoverTargetTable,
    ::testing::Combine(::testing::ValuesIn(kLayouts),
                       ::testing::Values(PlantedKind::OthersLink, PlantedKind::OthersFile,
                                         PlantedKind::OthersFifo, PlantedKind::OthersFolder,
                                         PlantedKind::OwnFolder, PlantedKind::Nothing)),
    [](const ::testing::TestParamInfo<std::tuple<Layout, PlantedKind>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" +
               kvztest::plantedName(std::get<1>(info.param));
    });

// The default restore profile (no RETRY, no EXITONERROR) and two of another user's links in one
// stored set: those two fail, the set's third file and every other set are restored.
TEST_F(DatamoverTargetDefaultProfile, TwoRefusedTargetsOfOneSetLeaveTheOtherSets) {
    const Layout l{"DefaultProfile", 1, 3};
    const std::map<std::string, std::string> ids =
        backUp("default-profile", "MULTIPLEXING 3\n", 1, 9, [&l](int i) { return fileBytes(l, i); });
    ASSERT_EQ(ids.size(), 9u);
    const std::string into = kestel_->file("default-profile-into/into");
    const auto planted = plantFolder(into, PlantedKind::OthersLink, {3, 5});
    const ProgramResult r = restore("default-profile", ids, into, "");
    expectResult(r, ids, into, {fileName(3), fileName(5)}, false);
    for (const auto& p : planted) EXPECT_TRUE(p->leftAsItWas());
}

}  // namespace
}  // namespace e2e
