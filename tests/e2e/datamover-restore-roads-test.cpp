// Restores through datamover over every kind of target, as rows of a table written out by hand:
// targets (a new name, an existing file smaller, equal or larger than the data, another owner's
// file of mode 0640, a hard link) x file systems (the suite's folder, a tiny tmpfs with room for one
// copy only, one taken to lack unnamed files and hard links) x (no fault, one refused read, data
// that does not fit, datamover killed during the write). Every "#RESTORED" file is byte-exact with
// its inode, owner, group and links kept and the mode recorded at backup; a file that did not fit
// costs itself alone, says so and keeps its old bytes; no temporary name is left (a killed run's
// go with the next run into the folder). Run as root (a tmpfs is mounted, files given to others).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/datamover-suite.h"
#include "tests/e2e/result-lines.h"
#include "tests/e2e/small-file-system.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/planted-target.h"
#include "tests/support/temp-dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;
using kvztest::readFile;

constexpr size_t kKiB = 1024;

// What stands at a target's name before the restore.
using Stands = kvztest::Existing;
// What the name holds after it.
enum class Ends { Restored, Kept, Either };

struct Target {
    const char* leaf;
    Stands stands;
    size_t oldBytes;
    Ends ends;
};

enum class Fs { Normal, Tiny, Lacking };

struct Row {
    const char* what;
    Fs fs;
    const char* faults;
    std::vector<Target> targets;
    bool killed = false;  // datamover is killed: a second run without the fault restores them all
};

class DatamoverRestoreRoads : public DatamoverSuite {
  protected:
    void SetUp() override {
        if (!needsRoot()) GTEST_SKIP() << "needs root: a tmpfs is mounted and files given to another user";
        DatamoverSuite::SetUp();
    }
};

// The data of each leaf: on the tiny file system (4 MiB) "s" fits only in place and "big" not at all.
const FileMap& data() {
    static const FileMap files = {
        {"n", kvztest::patternBytes(300 * kKiB, 71)},        {"s", kvztest::patternBytes(2560 * kKiB, 72)},
        {"e", kvztest::patternBytes(300 * kKiB, 73)},        {"l", kvztest::patternBytes(300 * kKiB, 74)},
        {"f", kvztest::patternBytes(300 * kKiB, 75)},        {"h", kvztest::patternBytes(300 * kKiB, 76)},
        {"big", kvztest::patternBytes(5 * 1024 * kKiB, 77)}, {"n2", kvztest::patternBytes(100 * kKiB, 78)},
    };
    return files;
}

std::string oldBytes(const Target& t) {
    return std::string(t.oldBytes, 'o');
}

TEST_F(DatamoverRestoreRoads, EveryTargetKeepsWhatItIsOnEveryFileSystem) {
    const FileMap ids = backUp("roads", "RETRY 3\nBATCH ON\nEXITONERROR 20\n", 1, data(), 0644);
    ASSERT_EQ(ids.size(), data().size());
    const std::string stored = file("roads-data/");
    const std::vector<Target> all = {
        {"n", Stands::Nothing, 0, Ends::Restored},
        {"s", Stands::File, 512 * kKiB, Ends::Restored},
        {"e", Stands::File, 300 * kKiB, Ends::Restored},
        {"l", Stands::File, 1024 * kKiB, Ends::Restored},
        {"f", Stands::Foreign, 100 * kKiB, Ends::Restored},
        {"h", Stands::HardLink, 100 * kKiB, Ends::Restored},
    };
    std::vector<Target> killedAll = all;
    for (Target& t : killedAll) t.ends = Ends::Either;
    const Row rows[] = {
        {"normal", Fs::Normal, "", all},
        {"lacking", Fs::Lacking, "", all},
        {"normal, a refused read", Fs::Normal, "vlqGetObj:2:2900", all},
        {"lacking, a refused read", Fs::Lacking, "vlqGetObj:2:2900", all},
        {"tiny, room in place only",
         Fs::Tiny,
         "",
         {{"s", Stands::File, 512 * kKiB, Ends::Restored}, {"n", Stands::Nothing, 0, Ends::Restored}}},
        {"tiny, another owner's file in place",
         Fs::Tiny,
         "",
         {{"s", Stands::Foreign, 512 * kKiB, Ends::Restored},
          {"n2", Stands::HardLink, 50 * kKiB, Ends::Restored}}},
        {"tiny, data that does not fit",
         Fs::Tiny,
         "",
         {{"big", Stands::File, 1024 * kKiB, Ends::Kept}, {"n2", Stands::Nothing, 0, Ends::Restored}}},
        {"normal, killed during the write", Fs::Normal, "vlqGetData:4:kill", killedAll, true},
        {"lacking, killed during the write", Fs::Lacking, "vlqGetData:4:kill", killedAll, true},
    };
    for (size_t k = 0; k < std::size(rows); ++k) {
        const Row& row = rows[k];
        SCOPED_TRACE(row.what);
        const std::string into = file("roads-" + std::to_string(k));
        std::optional<SmallFileSystem> tiny;
        if (row.fs == Fs::Tiny) {
            tiny.emplace(into, 4 * 1024 * kKiB);
            ASSERT_TRUE(tiny->skipReason().empty()) << tiny->skipReason();
            // A tmpfs is made sticky and open to all: another user's file there would be refused.
            ASSERT_EQ(::chmod(into.c_str(), 0755), 0);
        }
        fs::create_directories(into);
        FileMap asked;
        std::map<std::string, struct stat> before;
        for (const Target& t : row.targets) {
            asked[stored + t.leaf] = ids.at(stored + t.leaf);
            const std::string name = into + "/" + t.leaf;
            ASSERT_TRUE(kvztest::plantExisting(t.stands, name, t.oldBytes, &before[t.leaf]));
        }
        if (row.fs == Fs::Lacking) ::setenv("KVZ_RESTORE_FS_LACKS", "tmpfile,link", 1);
        ProgramResult r = restore("roads", asked, into, row.faults);
        if (row.killed) {
            ASSERT_NE(r.code, 0) << r.out;
            // Each name holds its old bytes or whole new ones; then a run without the fault.
            for (const Target& t : row.targets) {
                const std::string name = into + "/" + t.leaf;
                if (!fs::exists(name)) {
                    EXPECT_EQ(t.stands, Stands::Nothing) << name;
                    continue;
                }
                const std::string now = readFile(name);
                EXPECT_TRUE(now == data().at(t.leaf) || (t.stands != Stands::Nothing && now == oldBytes(t)))
                    << name << ": " << now.size() << " bytes";
            }
            r = restore("roads", asked, into);
        }
        ::unsetenv("KVZ_RESTORE_FS_LACKS");
        ASSERT_NE(r.code, -1) << "the restore did not end\n" << r.out;
        const std::map<std::string, int> restored = namedFiles(r.out, "#RESTORED");
        const std::map<std::string, int> lost = namedFiles(r.out, "#ERROR");
        std::set<std::string> want;
        for (const Target& t : row.targets) {
            SCOPED_TRACE(t.leaf);
            const std::string name = into + "/" + t.leaf;
            want.insert(t.leaf);
            if (t.stands == Stands::HardLink) want.insert(std::string(t.leaf) + ".link");
            const bool kept = t.ends == Ends::Kept;
            EXPECT_EQ(linesOf(restored, stored + t.leaf), kept ? 0 : 1) << r.out;
            EXPECT_EQ(linesOf(lost, stored + t.leaf), kept ? 1 : 0) << r.out;
            EXPECT_TRUE(readFile(name) == (kept ? oldBytes(t) : data().at(t.leaf)));
            // The mode recorded at backup, or the file's own where it was kept.
            const mode_t mode = kept ? before[t.leaf].st_mode & 07777 : 0644u;
            if (t.stands == Stands::Nothing) {
                EXPECT_EQ(kvztest::modeOf(name), mode);
            } else {
                EXPECT_TRUE(kvztest::staysItself(t.stands, name, before[t.leaf], mode));
            }
        }
        if (row.fs == Fs::Tiny && row.targets[0].ends == Ends::Kept) {
            EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
        }
        // Nothing but the targets in the folder: no temporary name is left.
        EXPECT_EQ(kvztest::namesIn(into), want);
    }
}

}  // namespace
}  // namespace e2e
