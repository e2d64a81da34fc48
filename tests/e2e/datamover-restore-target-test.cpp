// Restores through datamover against the real service and store that write only the file asked
// for: a link anywhere on a target's path that another user planted in a folder others can write,
// and another user's file in a sticky folder, are refused once (the file it names kept, nothing
// made outside the folder), the restoring user's own links are still followed, and a target that
// is a file another target of the run reached first is refused while the first keeps it.
// Run as root (links and folders are given to another user).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/datamover-suite.h"
#include "tests/e2e/result-lines.h"
#include "tests/e2e/small-file-system.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/planted-target.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::modeOf;
using kvztest::ownerOf;
using kvztest::ProgramResult;
using kvztest::readFile;

using kvztest::kOtherUser;

class DatamoverRestoreTarget : public DatamoverSuite {
  protected:
    void SetUp() override {
        if (!needsRoot()) GTEST_SKIP() << "needs root: the planted links belong to another user";
        DatamoverSuite::SetUp();
    }

    // Backs up the files given (name -> bytes, mode 0666) of a new folder `name`-data: the backup
    // id of each file's path.
    static FileMap backUp(const std::string& name, const std::string& profileLines, int sessions,
                          const FileMap& files) {
        return DatamoverSuite::backUp(name, profileLines, sessions, files, 0666);
    }
};

// In a folder that others can write (sticky and world-writable, or writable by its group), the
// other user's link to a private file of root and its dangling link are refused with ZUQ4001E;
// root's own link there is followed and written.
TEST_F(DatamoverRestoreTarget, PlantedLinksInAFolderOthersCanWriteAreRefused) {
    const FileMap files = {{"x", kvztest::patternBytes(70000, 11)},
                           {"y", kvztest::patternBytes(5000, 12)},
                           {"own", kvztest::patternBytes(90000, 13)}};
    const FileMap ids = backUp("planted", "RETRY 1\n", 1, files);
    ASSERT_EQ(ids.size(), files.size());
    for (const mode_t folderMode : {mode_t{01777}, mode_t{0775}}) {
        SCOPED_TRACE(::testing::Message() << std::oct << folderMode);
        const std::string base = file("planted-" + std::to_string(folderMode));
        const std::string into = base + "/into";
        fs::create_directories(into);
        ASSERT_EQ(::chmod(into.c_str(), folderMode), 0);
        kvztest::writeFile(base + "/victim", "secret");
        kvztest::writeFile(base + "/mine", "old");
        ASSERT_EQ(::chmod((base + "/victim").c_str(), 0600), 0);
        for (const auto& [name, to] : std::map<std::string, std::string>{{"x", "victim"}, {"y", "planted"}}) {
            ASSERT_EQ(::symlink(("../" + to).c_str(), (into + "/" + name).c_str()), 0);
            ASSERT_EQ(::lchown((into + "/" + name).c_str(), kOtherUser, kOtherUser), 0);
        }
        ASSERT_EQ(::symlink("../mine", (into + "/own").c_str()), 0);

        const ProgramResult r = restore("planted", ids, into);
        ASSERT_NE(r.code, -1) << "the restore did not end\n" << r.out;
        const std::string all = r.out + r.err;
        EXPECT_EQ(readFile(base + "/victim"), "secret");
        EXPECT_EQ(modeOf(base + "/victim"), 0600u);
        EXPECT_FALSE(fs::exists(base + "/planted"));
        EXPECT_FALSE(fs::exists(into + "/planted"));
        EXPECT_EQ(kvztest::occurrences(all, "1208W"), 0u) << all;
        for (const char* name : {"x", "y"}) {
            EXPECT_TRUE(fs::is_symlink(into + "/" + name)) << name;
            // Refused once, not retried, and reported as not restored.
            const std::string refused = "4001E: File '" + into + "/" + name +
                                        "' cannot be created. Reason:  errno(13)  Permission denied";
            EXPECT_EQ(kvztest::occurrences(all, refused), 1u) << name << "\n" << all;
            EXPECT_EQ(kvztest::occurrences(r.out, "#ERROR " + file("planted-data/") + name + "\n"), 1u)
                << r.out;
        }
        // root's own link is followed: its file holds the backed-up bytes and mode.
        EXPECT_TRUE(readFile(base + "/mine") == files.at("own"));
        EXPECT_EQ(modeOf(base + "/mine"), 0666u);
        EXPECT_TRUE(fs::is_symlink(into + "/own"));
        const std::vector<std::string> restored = tagged(r.out, "#RESTORED");
        EXPECT_EQ(restored.size(), 1u) << r.out;
        for (const std::string& line : restored) EXPECT_NE(line.find("/own"), std::string::npos) << line;
    }
}

// Along the whole path of a target: another user's link as the target folder and one two levels up
// (in a sticky folder that everybody can write) are refused, and so is another user's file made
// beforehand in such a folder; each refused target gets one ZUQ4001E line and its "#ERROR", is not
// retried, and the run goes on. The same paths with root's own links are followed and written
// byte-exact.
TEST_F(DatamoverRestoreTarget, EveryLinkOnTheWayAndAnotherUsersFileAreRefusedOnceAndTheRunGoesOn) {
    std::map<std::string, std::string> files;
    for (int i = 1; i <= 5; ++i)
        files["x" + std::to_string(i)] = kvztest::patternBytes(40000u + i * 1000u, 30 + i);
    // Retries would show as ZUQ1208W; the lost files stay below EXITONERROR.
    const FileMap ids = backUp("walk", "RETRY 3\nBATCH ON\nEXITONERROR 10\n", 1, files);
    ASSERT_EQ(ids.size(), files.size());
    const std::string base = file("walk-into");
    for (const char* d : {"etc", "deep/a/b", "tmp", "drop"}) fs::create_directories(base + "/" + d);
    for (const char* d : {"tmp", "drop"}) ASSERT_EQ(::chmod((base + "/" + d).c_str(), 01777), 0);
    const std::vector<std::string> victims = {base + "/etc/x1", base + "/deep/a/b/x2"};
    for (const std::string& v : victims) {
        kvztest::writeFile(v, "secret");
        ASSERT_EQ(::chmod(v.c_str(), 0600), 0);
    }
    auto plant = [&](const std::string& name, const std::string& to, uid_t owner) {
        ASSERT_EQ(::symlink(to.c_str(), (base + "/tmp/" + name).c_str()), 0);
        ASSERT_EQ(::lchown((base + "/tmp/" + name).c_str(), owner, owner), 0);
    };
    plant("rest", "../etc", kOtherUser);
    plant("up", "../deep", kOtherUser);
    plant("mine", "../etc", 0);
    plant("mineup", "../deep", 0);
    const std::string theirs = base + "/drop/x5";
    kvztest::writeFile(theirs, "theirs");
    ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);

    const std::map<std::string, std::string> into = {{"x1", base + "/tmp/rest"},
                                                     {"x2", base + "/tmp/up/a/b"},
                                                     {"x3", base + "/tmp/mine"},
                                                     {"x4", base + "/tmp/mineup/a/b"},
                                                     {"x5", base + "/drop"}};
    std::vector<std::string> lines;
    for (const auto& [file, id] : ids) {
        const std::string name = file.substr(file.rfind('/') + 1);
        lines.push_back(id + " \"" + file + "\" \"" + into.at(name) + "\"");
    }
    const ProgramResult r = run("walk", {"-f", "restore", "-i", list("walk-r.lst", lines)});
    ASSERT_NE(r.code, -1) << "the restore did not end\n" << r.out;
    const std::string all = r.out + r.err;
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_EQ(kvztest::occurrences(all, "1208W"), 0u) << all;
    for (const char* name : {"x1", "x2", "x5"}) {
        const std::string refused = "4001E: File '" + into.at(name) + "/" + name +
                                    "' cannot be created. Reason:  errno(13)  Permission denied";
        EXPECT_EQ(kvztest::occurrences(all, refused), 1u) << name << "\n" << all;
        EXPECT_EQ(kvztest::occurrences(r.out, "#ERROR " + file("walk-data/") + name + "\n"), 1u) << r.out;
    }
    for (const std::string& v : victims) {
        EXPECT_EQ(readFile(v), "secret") << v;
        EXPECT_EQ(modeOf(v), 0600u) << v;
        EXPECT_EQ(ownerOf(v), 0u) << v;
    }
    EXPECT_EQ(readFile(theirs), "theirs");
    EXPECT_EQ(modeOf(theirs), 0666u);
    EXPECT_EQ(ownerOf(theirs), kOtherUser);
    // root's own links: the same paths, followed and written.
    EXPECT_TRUE(readFile(base + "/etc/x3") == files.at("x3"));
    EXPECT_TRUE(readFile(base + "/deep/a/b/x4") == files.at("x4"));
    const std::vector<std::string> restored = tagged(r.out, "#RESTORED");
    EXPECT_EQ(restored.size(), 2u) << r.out;
    for (const char* link : {"rest", "up", "mine", "mineup"})
        EXPECT_TRUE(fs::is_symlink(base + "/tmp/" + link));
}

// Target kinds x one fault x layout, each row one run of the eight files of RunTargetKinds: a
// target that is a file another target of the run reached first (a hard link to it, root's link
// to it) gets its own "#ERROR" with that reason, and the first keeps its bytes and its line; never
// are two names "#RESTORED" over one file's bytes. A refused read, early or late, costs one retry
// (of the read while none of it went on, else of the set) and never the run; a full file system costs the
// files it cannot hold, and a file the run made for one of them is gone. Nothing is removed that the run did
// not make; every file reported restored is byte-exact.
TEST_F(DatamoverRestoreTarget, EveryTargetIsJudgedByTheFileItIsUnderOneFault) {
    struct Row {
        const char* faults;
        size_t fileSystem;        // bytes of a small file system for the targets; 0: an ordinary folder
        bool setRetried = false;  // the fault comes after data went on: the set is tried again
    };
    // A lone file's object comes whole with its first read, a set's in further reads: the faults
    // hit a late object (asked again by the read itself, none of it went on yet), or an early and
    // a late read of a set (its data went on: the set is tried again). The largest files go first,
    // so the first set is x6 and x5, targets that are written: both reads meet a live set. A full
    // disk is a transient fault of the file it stops: that file is tried again while its tries last.
    struct Layout {
        const char* name;
        const char* lines;
        int sessions;
        std::vector<Row> rows;
    };
    const Layout layouts[] = {
        {"kinds-two-sessions",
         "MULTIPLEXING 1\nRETRY 3\nBATCH ON\nEXITONERROR 20\n",
         2,
         {{"", 0}, {"vlqGetObj:3:2900", 0, false}}},
        {"kinds-multiplexed",
         "MULTIPLEXING 2\nRETRY 3\nBATCH ON\nEXITONERROR 20\n",
         1,
         {{"vlqGetData:2:2900", 0, true}, {"vlqGetData:16:2900", 0, true}, {"", 1200u << 10, true}}}};
    const std::map<std::string, uint32_t> kilobytes = {{"x6", 347}, {"x5", 346}, {"x7", 345}, {"x3", 344},
                                                       {"x8", 343}, {"x4", 342}, {"x2", 341}, {"x1", 340}};
    FileMap files;
    uint32_t seed = 40;
    for (const std::string& leaf : kvztest::RunTargetKinds::leaves(true))
        files[leaf] = kvztest::patternBytes(kilobytes.at(leaf) * 1000u, seed++);
    std::vector<std::thread> runs;
    for (const Layout& l : layouts) {
        runs.emplace_back([&] {
            const FileMap ids = backUp(l.name, l.lines, l.sessions, files);
            ASSERT_EQ(ids.size(), files.size()) << l.name;
            const auto storedName = [&](const std::string& leaf) {
                return file(std::string(l.name) + "-data/" + leaf);
            };
            for (size_t k = 0; k < l.rows.size(); ++k) {
                const Row& row = l.rows[k];
                SCOPED_TRACE(std::string(l.name) + " " + row.faults + (row.fileSystem ? " full" : ""));
                const std::string base = file(std::string(l.name) + "-kinds-" + std::to_string(k));
                std::optional<SmallFileSystem> small;
                if (row.fileSystem != 0) {
                    small.emplace(base, row.fileSystem);
                    if (!small->skipReason().empty()) continue;
                }
                const kvztest::RunTargetKinds at(base, true);
                ASSERT_TRUE(at.made());
                const ProgramResult r = restore(l.name, ids, at.into(), row.faults);
                ASSERT_NE(r.code, -1) << "the restore did not end\n" << r.out;
                EXPECT_EQ(r.code, 2) << r.out;
                EXPECT_TRUE(at.judged(r.out + r.err, storedName, files, row.fileSystem == 0));
                if (row.setRetried) {
                    EXPECT_NE(r.out.find("will be retried [2]"), std::string::npos) << r.out;
                }
                if (row.fileSystem != 0) {
                    EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
                }
            }
        });
    }
    for (std::thread& t : runs) t.join();
}

}  // namespace
}  // namespace e2e
