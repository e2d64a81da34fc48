// Restores through datamover against the real service and store, as root into a folder everybody
// may write (1777) in which another user (uid 1234) put something at some target names: each such
// target costs its own file alone, in every layout. A table over sessions and MULTIPLEXING (1/1,
// 2/2, 3/3, 2/5) and what stands at the names (another user's link, file, FIFO or folder; a folder
// of root's; nothing wrong); in each run the bad names fall on the first file of the first set
// (stream 0), the last file of the second (the last stream) and the middle one of the third.
// Each case backs its files up once and restores them twice at once through one service, once
// with one refused read: every other file is restored byte-exact with one "#RESTORED", each bad
// one gets one ZUQ4001E and one "#ERROR", what stood there is left as it was, and the run ends
// with exit 2. Run as root (the planted entries are given to another user).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/kestel-process.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/program-run.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;
using kvztest::readFile;

constexpr uid_t kOtherUser = 1234;
constexpr int kRunLimitSeconds = 240;

struct Layout {
    const char* name;
    int sessions;
    int mux;
};

enum class Plant { OtherUsersLink, OtherUsersFile, OtherUsersFifo, OtherUsersFolder, RootsFolder, Nothing };

const char* plantName(Plant p) {
    switch (p) {
        case Plant::OtherUsersLink:
            return "OtherUsersLink";
        case Plant::OtherUsersFile:
            return "OtherUsersFile";
        case Plant::OtherUsersFifo:
            return "OtherUsersFifo";
        case Plant::OtherUsersFolder:
            return "OtherUsersFolder";
        case Plant::RootsFolder:
            return "RootsFolder";
        case Plant::Nothing:
            return "Nothing";
    }
    return "";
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

// What was put at a target name, to be found as it was after the restore.
class Planted {
  public:
    Planted(Plant kind, const std::string& into, const std::string& name)
        : kind_(kind), path_(into + "/" + name) {
        victim_ = into + "/../victim-" + name;
        switch (kind) {
            case Plant::OtherUsersLink:
                kvztest::writeFile(victim_, "secret");
                EXPECT_EQ(::chmod(victim_.c_str(), 0600), 0);
                EXPECT_EQ(::symlink(victim_.c_str(), path_.c_str()), 0);
                EXPECT_EQ(::lchown(path_.c_str(), kOtherUser, kOtherUser), 0);
                break;
            case Plant::OtherUsersFile:
                kvztest::writeFile(path_, "theirs");
                EXPECT_EQ(::chown(path_.c_str(), kOtherUser, kOtherUser), 0);
                EXPECT_EQ(::chmod(path_.c_str(), 0666), 0);
                break;
            case Plant::OtherUsersFifo:
                EXPECT_EQ(::mkfifo(path_.c_str(), 0666), 0);
                EXPECT_EQ(::chown(path_.c_str(), kOtherUser, kOtherUser), 0);
                break;
            case Plant::OtherUsersFolder:
            case Plant::RootsFolder:
                fs::create_directory(path_);
                if (kind == Plant::OtherUsersFolder) {
                    EXPECT_EQ(::chown(path_.c_str(), kOtherUser, kOtherUser), 0);
                }
                break;
            case Plant::Nothing:
                break;
        }
    }

    // The entry and what it leads to, unchanged.
    void expectUnchanged() const {
        SCOPED_TRACE(path_);
        struct stat st {};
        ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
        const uid_t owner = kind_ == Plant::RootsFolder ? 0 : kOtherUser;
        EXPECT_EQ(st.st_uid, owner);
        switch (kind_) {
            case Plant::OtherUsersLink:
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                EXPECT_EQ(readFile(victim_), "secret");
                EXPECT_EQ(kvztest::modeOf(victim_), 0600u);
                EXPECT_EQ(kvztest::ownerOf(victim_), 0u);
                break;
            case Plant::OtherUsersFile:
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(readFile(path_), "theirs");
                EXPECT_EQ(st.st_mode & 07777, 0666u);
                break;
            case Plant::OtherUsersFifo:
                EXPECT_TRUE(S_ISFIFO(st.st_mode));
                break;
            case Plant::OtherUsersFolder:
            case Plant::RootsFolder:
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_TRUE(fs::is_empty(path_));
                break;
            case Plant::Nothing:
                break;
        }
    }

  private:
    Plant kind_;
    std::string path_;
    std::string victim_;
};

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

    // A new folder `into` of mode 1777 with the entries planted at the names given.
    static std::vector<Planted> plantFolder(const std::string& into, Plant kind, const std::set<int>& bad) {
        fs::create_directories(into);
        EXPECT_EQ(::chmod(into.c_str(), 01777), 0);
        std::vector<Planted> planted;
        for (int i : bad) planted.emplace_back(kind, into, fileName(i));
        return planted;
    }

    // Restores every file into `into` (the list named after the folder).
    static ProgramResult restore(const std::string& name, const std::map<std::string, std::string>& ids,
                                 const std::string& into, const std::string& faults) {
        std::vector<std::string> lines;
        for (const auto& [file, id] : ids) lines.push_back(id + " \"" + file + "\" \"" + into + "\"");
        const std::string list = writeList(*kestel_, fs::path(into).filename().string() + ".lst", lines);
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
            EXPECT_LE(r.code, refusedRead ? 1 : 0) << r.out;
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
                EXPECT_EQ(kvztest::occurrences(all, "4001E: File '" + target + "' cannot be created"), 1u)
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
                             public ::testing::WithParamInterface<std::tuple<Layout, Plant>> {};
using DatamoverTargetDefaultProfile = DatamoverTarget;

TEST_P(DatamoverTargetTable, EachBadTargetCostsItsFileAloneAndTheRunEnds) {
    const auto& [l, kind] = GetParam();
    const std::string name = std::string(l.name) + "-" + plantName(kind);
    const std::map<std::string, std::string> ids =
        backUp(name, "MULTIPLEXING " + std::to_string(l.mux) + "\nRETRY 3\nBATCH ON\nEXITONERROR 10\n",
               l.sessions, fileCount(l), [&l](int i) { return fileBytes(l, i); });
    ASSERT_EQ(ids.size(), static_cast<size_t>(fileCount(l)));
    std::set<std::string> bad;
    if (kind != Plant::Nothing)
        for (int i : badFiles(l)) bad.insert(fileName(i));

    struct Restore {
        std::string into;
        std::string faults;
        std::vector<Planted> planted;
        ProgramResult result;
    };
    Restore runs[2] = {{kestel_->file(name + "-plain/into"), "", {}, {}},
                       {kestel_->file(name + "-refused-read/into"), "vlqGetData:3:157", {}, {}}};
    for (Restore& r : runs)
        r.planted = plantFolder(r.into, kind, kind == Plant::Nothing ? std::set<int>{} : badFiles(l));
    std::vector<std::thread> threads;
    for (Restore& r : runs)
        threads.emplace_back([&name, &ids, &r] { r.result = restore(name, ids, r.into, r.faults); });
    for (std::thread& t : threads) t.join();
    for (const Restore& r : runs) {
        SCOPED_TRACE(r.faults.empty() ? "plain" : "one refused read");
        expectResult(r.result, ids, r.into, bad, !r.faults.empty());
        for (const Planted& p : r.planted) p.expectUnchanged();
    }
}

const Layout kLayouts[] = {
    {"OneSessionOneStream", 1, 1},
    {"TwoSessionsTwoStreams", 2, 2},
    {"ThreeSessionsThreeStreams", 3, 3},
    {"TwoSessionsFiveStreams", 2, 5},
};

INSTANTIATE_TEST_SUITE_P(Targets, DatamoverTargetTable,
                         ::testing::Combine(::testing::ValuesIn(kLayouts),
                                            ::testing::Values(Plant::OtherUsersLink, Plant::OtherUsersFile,
                                                              Plant::OtherUsersFifo, Plant::OtherUsersFolder,
                                                              Plant::RootsFolder, Plant::Nothing)),
                         [](const ::testing::TestParamInfo<std::tuple<Layout, Plant>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    plantName(std::get<1>(info.param));
                         });

// The default restore profile (no RETRY, no EXITONERROR) and two of another user's links in one
// stored set: those two fail, the set's third file and every other set are restored.
TEST_F(DatamoverTargetDefaultProfile, TwoRefusedTargetsOfOneSetLeaveTheOtherSets) {
    const Layout l{"DefaultProfile", 1, 3};
    const std::map<std::string, std::string> ids =
        backUp("default-profile", "MULTIPLEXING 3\n", 1, 9, [&l](int i) { return fileBytes(l, i); });
    ASSERT_EQ(ids.size(), 9u);
    const std::string into = kestel_->file("default-profile-into/into");
    const std::vector<Planted> planted = plantFolder(into, Plant::OtherUsersLink, {3, 5});
    const ProgramResult r = restore("default-profile", ids, into, "");
    expectResult(r, ids, into, {fileName(3), fileName(5)}, false);
    for (const Planted& p : planted) p.expectUnchanged();
}

}  // namespace
}  // namespace e2e
