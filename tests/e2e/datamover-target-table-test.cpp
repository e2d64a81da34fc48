// Restores through datamover against the real service and store, as root into a folder everybody
// may write (1777) in which another user (uid 1234) put something at some target names: each such
// target costs its own file alone, in every layout. A table over sessions and MULTIPLEXING (1/1,
// 2/2, 3/3, 2/5); each case backs its files up once and restores them four times through one
// service: with every planted kind in one restore (another user's link, file, FIFO and folder, a
// folder of root's), each kind at the first file of a set (stream 0), at the last (the last
// stream) and in the middle, plainly and with one refused read; and with nothing planted,
// plainly and with one refused read. Every other file is restored byte-exact
// with one "#RESTORED", each bad one gets one "#ERROR" and one ZUQ4001E (never a retry),
// what stood there is left as it was, and the run ends with exit 2 (at most 1 with nothing
// planted). Run as root (the planted entries are given to another user).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/datamover-suite.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/planted-target.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::PlantedKind;
using kvztest::PlantedTarget;
using kvztest::ProgramResult;
using kvztest::readFile;

const PlantedKind kBadKinds[] = {PlantedKind::OthersLink, PlantedKind::OthersFile, PlantedKind::OthersFifo,
                                 PlantedKind::OthersFolder, PlantedKind::OwnFolder};
constexpr int kKinds = static_cast<int>(std::size(kBadKinds));

// The stored sets: one clean set per session first (read first, large, so that the refused read
// falls on them), then one set per bad kind.
int setCount(const Layout& l) {
    return l.sessions + kKinds;
}
// The service stores the largest first, so sizes fall with the name and set k holds files
// k*mux to k*mux + mux - 1.
int fileCount(const Layout& l) {
    return setCount(l) * l.mux;
}
std::string fileName(int i) {
    return (i < 10 ? "f0" : "f") + std::to_string(i);
}
std::string fileBytes(const Layout& l, int i) {
    const size_t clean = i < l.sessions * l.mux ? 200000u : 0u;
    return kvztest::patternBytes(clean + 3000u + static_cast<size_t>(fileCount(l) - 1 - i) * 4000u, 90u + i);
}

// The bad files: the sets after the clean ones each start with one kind (stream 0), end with the
// next (the last stream) and have the one after in the middle (where a set has a middle), so that
// every kind stands at every place of a set.
std::map<int, PlantedKind> badFiles(const Layout& l) {
    std::map<int, PlantedKind> bad;
    for (int k = 0; k < kKinds; ++k) {
        const int first = (l.sessions + k) * l.mux;
        bad[first] = kBadKinds[k];
        if (l.mux >= 2) bad[first + l.mux - 1] = kBadKinds[(k + 1) % kKinds];
        if (l.mux >= 3) bad[first + l.mux / 2] = kBadKinds[(k + 2) % kKinds];
    }
    return bad;
}

class DatamoverTarget : public DatamoverSuite {
  protected:
    void SetUp() override {
        if (!needsRoot()) GTEST_SKIP() << "needs root: the planted entries belong to another user";
        DatamoverSuite::SetUp();
    }

    // A new folder `into` of mode 1777 with each file's kind planted at its name.
    static std::vector<std::unique_ptr<PlantedTarget>> plantFolder(const std::string& into,
                                                                   const std::map<int, PlantedKind>& kinds) {
        fs::create_directories(into);
        EXPECT_EQ(::chmod(into.c_str(), 01777), 0);
        std::vector<std::unique_ptr<PlantedTarget>> planted;
        for (const auto& [i, kind] : kinds) {
            planted.push_back(std::make_unique<PlantedTarget>(kind, into + "/" + fileName(i),
                                                              into + "/../victim-" + fileName(i)));
            EXPECT_TRUE(planted.back()->made()) << fileName(i) << " " << kvztest::plantedName(kind);
        }
        return planted;
    }

    // One restore's result: the bad files refused once and failed once, every other file restored
    // once and byte-exact.
    static void expectResult(const ProgramResult& r, const FileMap& ids, const std::string& into,
                             const std::set<std::string>& bad, bool refusedRead) {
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
            if (bad.count(name)) {
                EXPECT_EQ(linesOf(failed, file), 1) << name << "\n" << r.out;
                EXPECT_EQ(linesOf(restored, file), 0) << name << "\n" << r.out;
                // Its reason once, never retried; also when it fails while another failure
                // rebuilds its session (a set's second bad target, a refused read).
                EXPECT_EQ(kvztest::occurrences(all, "4001E: File '" + target + "' cannot be created"), 1u)
                    << name << "\n"
                    << all;
            } else {
                EXPECT_EQ(linesOf(restored, file), 1) << name << "\n" << r.out;
                EXPECT_EQ(linesOf(failed, file), 0) << name << "\n" << r.out;
                EXPECT_TRUE(fs::is_regular_file(target) && readFile(target) == readFile(file)) << target;
            }
        }
    }
};

class DatamoverTargetTable : public DatamoverTarget, public ::testing::WithParamInterface<Layout> {};
using DatamoverTargetDefaultProfile = DatamoverTarget;

TEST_P(DatamoverTargetTable, EachBadTargetCostsItsFileAloneAndTheRunEnds) {
    const Layout& l = GetParam();
    FileMap files;
    for (int i = 0; i < fileCount(l); ++i) files[fileName(i)] = fileBytes(l, i);
    // Every bad file is a request of its own: EXITONERROR stays above their number.
    const FileMap ids =
        backUp(l.name, layoutLines(l) + "RETRY 3\nBATCH ON\nEXITONERROR 100\n", l.sessions, files);
    ASSERT_EQ(ids.size(), files.size());
    const std::map<int, PlantedKind> bad = badFiles(l);
    std::set<std::string> badNames;
    for (const auto& [i, kind] : bad) badNames.insert(fileName(i));

    struct Restore {
        const char* name;
        bool planted;
        const char* faults;
    };
    const Restore restores[] = {{"planted-plain", true, ""},
                                {"planted-refused-read", true, "vlqGetData:3:157"},
                                {"nothing-plain", false, ""},
                                {"nothing-refused-read", false, "vlqGetData:3:157"}};
    // One after the other: two restores at once through one service give a file two result lines
    // (an open fault, not this rule's).
    for (const Restore& r : restores) {
        SCOPED_TRACE(r.name);
        const std::string into = file(std::string(l.name) + "-" + r.name + "/into");
        const auto planted = plantFolder(into, r.planted ? bad : std::map<int, PlantedKind>{});
        const ProgramResult result = restore(l.name, ids, into, r.faults);
        expectResult(result, ids, into, r.planted ? badNames : std::set<std::string>{}, *r.faults != '\0');
        for (const auto& p : planted) EXPECT_TRUE(p->leftAsItWas());
    }
}

const Layout kLayouts[] = {
    {"OneSessionOneStream", 1, 1},
    {"TwoSessionsTwoStreams", 2, 2},
    {"ThreeSessionsThreeStreams", 3, 3},
    {"TwoSessionsFiveStreams", 2, 5},
};

INSTANTIATE_TEST_SUITE_P(Targets, DatamoverTargetTable, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

// The default restore profile (no RETRY, no EXITONERROR) and two of another user's links in one
// stored set: those two fail, the set's third file and every other set are restored.
TEST_F(DatamoverTargetDefaultProfile, TwoRefusedTargetsOfOneSetLeaveTheOtherSets) {
    const Layout l{"DefaultProfile", 1, 3};
    FileMap files;
    for (int i = 0; i < 9; ++i) files[fileName(i)] = fileBytes(l, i);
    const FileMap ids = backUp("default-profile", "MULTIPLEXING 3\n", 1, files);
    ASSERT_EQ(ids.size(), 9u);
    const std::string into = file("default-profile-into/into");
    const auto planted = plantFolder(into, {{3, PlantedKind::OthersLink}, {5, PlantedKind::OthersLink}});
    const ProgramResult r = restore("default-profile", ids, into);
    expectResult(r, ids, into, {fileName(3), fileName(5)}, false);
    for (const auto& p : planted) EXPECT_TRUE(p->leftAsItWas());
}

}  // namespace
}  // namespace e2e
