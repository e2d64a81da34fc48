// Where okrinit puts the local log when the caller names none: a fresh host process for each case,
// since a process keeps the path it got first.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program-run.h"

namespace {

namespace fs = std::filesystem;

// Starts the helper host once per row with its own environment and folder, lets it call okrinit
// without a trace file, then looks in that folder for the log. A usable ORACLE_HOME puts the log
// into its database folder; without the variable, or with an overlong value, the log goes to the
// folder TMPDIR names. Each row has a separate folder, so its file count sees no other row's logs.
TEST(DefaultLogPath, AFreshProcessLogsWhereTheHomeVariableAndTheTemporaryFolderSay) {
    char pattern[] = "/tmp/blapi-default-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const char* libEnv = std::getenv("KVZ_LIB_DIR");
    const std::string libDir = fs::absolute(libEnv ? libEnv : "lib").string();

    std::string longHome = (dir / "home").string();
    while (longHome.size() < 300) longHome += "/" + std::string(50, 'h');

    struct Row {
        const char* name;
        bool unsetHome;
        // Empty while unsetHome is false means the row's own home folder.
        std::string home;      // for the child, when set
        fs::path expectedLog;  // relative to the row's folder
    };
    const std::vector<Row> rows = {
        {"no home variable", true, "", "tmp/kvz4sap.log"},
        {"home too long", false, longHome, "tmp/kvz4sap.log"},
        {"home", false, "", "home/database/kvz4sap.log"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = dir / row.name;
        fs::create_directories(folder / "tmp");
        // Both target folders exist in each row, so the variable alone decides where the log
        // lands.
        fs::create_directories(folder / "home" / "database");
        std::vector<std::string> env = {"TMP=", "TMPDIR=" + (folder / "tmp").string(), "ZOLT_DEBUG="};
        if (!row.unsetHome)
            env.push_back("ORACLE_HOME=" + (row.home.empty() ? (folder / "home").string() : row.home));
        std::vector<std::string> args = {libDir};
        // The host itself removes the variable, so a value inherited from this test's environment
        // can't decide the row.
        if (row.unsetHome) args.push_back("unset-home");
        const kvztest::ProgramResult run = kvztest::runProgram(DEFAULT_LOG_HOST, args, env, folder.string());
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        // Behind the catalog's warnings (no catalog is installed here).
        EXPECT_TRUE(run.out.ends_with("\nokrinit 0 rc 0 desc processed ok\n")) << run.out;

        const fs::path log = folder / row.expectedLog;
        EXPECT_EQ(kvztest::readFile(log).rfind("Timestamp: ", 0), 0u) << log;
        EXPECT_EQ(kvztest::readFile(log.string() + ".blapi").rfind("Timestamp: ", 0), 0u) << log;
        // Counts by name prefix through all subfolders, so the .blapi file is included and a stray
        // third log in the row's folder would show.
        size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            files += entry.is_regular_file() && entry.path().filename().string().rfind("kvz4sap.log", 0) == 0;
        EXPECT_EQ(files, 2u) << "the log and its trace file, nowhere else";
    }
    fs::remove_all(dir);
}

}  // namespace
