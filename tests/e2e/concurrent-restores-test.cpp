// Two restores at once into one folder, through datamover and through the hand-over to the
// earlier engine (datamover + datamover, datamover + earlier engine), one of them with a store
// fault (reads that fail for good, one refused read), over new and over existing targets: every
// file either run reports restored holds the whole stored bytes at the end, every other target
// holds what stood there before or the whole stored bytes, never a part, each run gives each file
// one result line, and every file is restored by one of them at least (a target the other run
// holds or made meanwhile is refused as in use by another restore).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/classic-handover.h"
#include "tests/e2e/datamover-suite.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/temp-dir.h"

namespace e2e {
namespace {

using kvztest::ProgramResult;
using Kestel = kvztest::KestelProcess;

class ConcurrentRestores : public DatamoverSuite {
  protected:
    static void SetUpTestSuite() {
        DatamoverSuite::SetUpTestSuite();
        writeClassicConfigOf(kestel());
    }

    // One restore of `lines` (the road's own form) with the profile `name`, in a folder of its
    // own: through datamover with `faults` for its store, or handed over to the earlier engine,
    // whose first restoring agent gets `faults`.
    static ProgramResult restoreRun(const std::string& name, bool handedOver,
                                    const std::vector<std::string>& lines, const std::string& faults) {
        DatamoverCall call;
        // One retry: a fault that stays is seen twice, which is all a row needs.
        writeProfile(name, "MULTIPLEXING 3\nFILE_RETRIES 1\n", 1);
        call.profile = file(name + ".utl");
        if (handedOver) {
            const std::string agent =
                faults.empty() ? Kestel::program("backagent")
                               : kvztest::writeFaultyAgent(file(name + ".agent"),
                                                           Kestel::program("backagent"), 2, faults);
            writeClassicProfileOf(kestel(), call.profile, agent, 1,
                                  "MULTIPLEXING 3\nFILE_RETRIES 1\nRETRY 0\n");
            call.caller = "BRRESTORE";
            call.environment = {"V2RESTORE=1", "ZUQ_CATALOG=/nonexistent"};
        } else {
            call.environment = faultRules(faults);
        }
        call.folder = call.profile + ".d";
        std::filesystem::create_directories(call.folder);
        return runDatamover(kestel(), {"-f", "restore", "-i", list(name + ".in", lines)}, call);
    }
};

TEST_F(ConcurrentRestores, TwoRestoresAtOnceIntoOneFolderNeverSpoilWhatEitherRestored) {
    FileMap files;
    for (int i = 1; i <= 6; ++i)
        files["f" + std::to_string(i)] = kvztest::patternBytes(size_t{90000} + static_cast<size_t>(i) * 23000,
                                                               static_cast<uint32_t>(i + 40));
    // The same files saved on both roads: the datamover's ids, and the earlier engine's backup id.
    const FileMap ids = backUp("two", "MULTIPLEXING 3\n", 1, files);
    ASSERT_EQ(ids.size(), files.size());
    writeProfile("two-saved", "", 1);
    writeClassicProfileOf(kestel(), file("two-saved.utl"), Kestel::program("backagent"), 1,
                          "MULTIPLEXING 3\n");
    std::string saveList;
    for (const auto& [path, id] : ids) saveList += path + "\n";
    std::ofstream(file("two-saved.lis")) << saveList;
    const ProgramResult saved = classicRun(kestel(), file("two-saved.utl"), "backup", file("two-saved.lis"));
    ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
    const std::string bid = backupId(saved.out);
    ASSERT_EQ(bid.size(), 16u) << saved.out;

    struct Row {
        bool secondHandedOver;  // the second run goes to the earlier engine
        const char* faults;     // of the first run (datamover), or of the second's agent
        bool faultInSecond;
        bool existing;
    };
    // Classic + classic and the rows of new targets with one refused read are in the classic tests.
    const Row rows[] = {
        {false, "vlqGetData:3+:-50", false, true},
        {true, "vlqGetData:3+:-50", false, false},
        {true, "vlqGetData:3:157", true, true},
    };
    for (size_t k = 0; k < std::size(rows); ++k) {
        const Row& row = rows[k];
        SCOPED_TRACE(::testing::Message()
                     << (row.secondHandedOver ? "datamover + earlier engine, " : "datamover x2, ")
                     << (row.existing ? "existing targets, " : "new targets, ") << row.faults
                     << (row.faultInSecond ? " in the second" : " in the first"));
        const std::string into = file("two-into" + std::to_string(k));
        std::filesystem::create_directories(into);
        if (row.existing)
            for (const auto& [leaf, bytes] : files) std::ofstream(into + "/" + leaf) << "old " << leaf;
        std::vector<std::string> dmLines, classicLines;
        for (const auto& [path, id] : ids) {
            dmLines.push_back(id + " \"" + path + "\" \"" + into + "\"");
            classicLines.push_back(bid + " " + path + " " + into);
        }
        const std::string name = "two" + std::to_string(k);
        auto first = std::async(std::launch::async, [&] {
            return restoreRun(name + "-a", false, dmLines, row.faultInSecond ? "" : row.faults);
        });
        const ProgramResult second =
            restoreRun(name + "-b", row.secondHandedOver, row.secondHandedOver ? classicLines : dmLines,
                       row.faultInSecond ? row.faults : "");
        const ProgramResult one = first.get();
        ASSERT_NE(one.code, -1) << "the first restore did not end\n" << one.out;
        ASSERT_NE(second.code, -1) << "the second restore did not end\n" << second.out;
        std::map<std::string, int> restoredBy;
        for (const ProgramResult* r : {&one, &second}) {
            const auto restored = namedFiles(r->out, "#RESTORED");
            const auto lost = namedFiles(r->out, "#ERROR");
            for (const auto& [path, id] : ids) {
                EXPECT_EQ(linesOf(restored, path) + linesOf(lost, path), 1) << path << "\n" << r->out;
                restoredBy[std::filesystem::path(path).filename().string()] += linesOf(restored, path);
            }
        }
        for (const auto& [leaf, bytes] : files) {
            const std::string at = into + "/" + leaf;
            const bool exists = std::filesystem::exists(at);
            const std::string now = exists ? kvztest::readFile(at) : "";
            EXPECT_GE(restoredBy[leaf], 1) << leaf << "\n" << one.out << second.out;
            if (restoredBy[leaf] > 0) {
                EXPECT_TRUE(now == bytes) << at << " reported restored, holds " << now.size() << " bytes";
            } else {
                EXPECT_TRUE(now == bytes || (row.existing ? now == "old " + leaf : !exists))
                    << at << " holds " << now.size() << " bytes";
            }
        }
    }
}

}  // namespace
}  // namespace e2e
