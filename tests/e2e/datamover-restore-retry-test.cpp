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

#include "tests/e2e/datamover-suite.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/pattern-bytes.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;
using kvztest::readFile;

constexpr int kFiles = 12;

std::string pattern(size_t size, uint32_t seed) {
    return kvztest::patternBytes(size, seed | 1u);
}

struct Layout {
    const char* name;
    const char* lines;
    int sessions;
    int files = kFiles;
};

class DatamoverRestoreRetry : public DatamoverSuite {
  protected:
    // The layout's profile and files, backed up: file -> backup id.
    static FileMap backUp(const Layout& l) {
        FileMap files;
        for (int i = 0; i < l.files; ++i)
            files["file-" + std::to_string(i)] = pattern(static_cast<size_t>(i) * 21000 + 5000, 77u + i);
        return DatamoverSuite::backUp(l.name, l.lines, l.sessions, files);
    }

    // Restores the files into a new folder with the faults given.
    static ProgramResult restore(const Layout& l, const FileMap& ids, const std::string& into,
                                 const std::string& faults) {
        return DatamoverSuite::restore(l.name, ids, into, faults);
    }
};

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
            const FileMap ids = backUp(l);
            if (ids.empty()) return;
            const std::string into = file(std::string(l.name) + "-restored");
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
// both sessions fail at about the same moment. Each failure is asked again (by the read, or its set
// under its own request): the run ends, each requested file is restored byte-exact with one result line, no
// other file is. Repeated by the soak script.
TEST_F(DatamoverRestoreRetry, ASubsetRestoreWithTwoRefusedReadsEndsWithEveryRequestedFileOnce) {
    const Layout l{"SeventeenFilesThreeMultiplexedCompressed", "MULTIPLEXING 3\nRL_COMPRESSION 1\n", 2, 17};
    const FileMap all = backUp(l);
    ASSERT_EQ(all.size(), 17u);
    FileMap ids;
    for (const auto& [file, id] : all) {
        const int n = std::stoi(file.substr(file.rfind('-') + 1));
        if (n % 2 == 1) ids[file] = id;
    }
    ASSERT_EQ(ids.size(), 8u);
    const std::string into = file("subset-restored");
    const ProgramResult r = restore(l, ids, into, "vlqGetObj:3:157;vlqBeginGetData:4:157");
    ASSERT_NE(r.code, -1) << "did not end\n" << r.out;
    EXPECT_LE(r.code, 1) << r.out;
    EXPECT_TRUE(tagged(r.out, "#ERROR").empty()) << r.out;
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
    const FileMap ids = backUp(l);
    ASSERT_FALSE(ids.empty());
    const ProgramResult r = restore(l, ids, file("refused-restored"), "vlqGetData:*:157");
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
