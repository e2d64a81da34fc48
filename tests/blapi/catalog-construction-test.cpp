// The library object's message catalog, in a fresh host process per case: the warnings on standard
// output when the catalog is missing or of another version, and the catalog's texts in the local
// log when it fits.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/program-run.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"

namespace {

namespace fs = std::filesystem;

TEST(CatalogConstruction, WarningsAndTheLocalLogFollowTheCatalog) {
    const kvztest::TempDir dir("blapi-catalog");
    const char* libEnv = std::getenv("KVZ_LIB_DIR");
    const std::string libDir = fs::absolute(libEnv ? libEnv : "lib").string();
    const std::string missingBox =
        "* Warning: Cannot open the message-catalog '" + dir.file("none.cat") + "'";
    struct Row {
        const char* name;
        std::string catalog;       // the file's lines; none for a missing catalog
        std::string warning;       // the library's own line on standard output, or ""
        std::string box;           // a text of the catalog layer's box, or ""
        std::string localLogLine;  // the bad-handle message as the local log holds it
    };
    const std::vector<Row> rows = {
        {"missing", "", "WARNING: Initializing of message catalog failed.\n", missingBox,
         "ZUQ7020E: Bad handle '42' during call of 'close'.\n"},
        {"another version", "2\t3205\n232\tFalscher Griff '%d' bei '%S'.\\n\n",
         "WARNING: Message catalog has wrong version.\n", "Pgm: '3206', Cat: '3205'",
         "ZUQ7020E: Bad handle '42' during call of 'close'.\n"},
        {"fitting", "2\t3206\n232\tFalscher Griff '%d' bei '%S'.\\n\n", "", "",
         "ZUQ7020E: Falscher Griff '42' bei 'close'.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = fs::path(dir.path()) / row.name;
        fs::create_directories(folder / "database");
        std::string catalog = dir.file("none.cat");
        if (!row.catalog.empty()) {
            catalog = (folder / "zuq.cat").string();
            std::ofstream(catalog) << row.catalog;
        }
        const std::vector<std::string> env = {"ORACLE_HOME=" + folder.string(), "ZUQ_CATALOG=" + catalog,
                                              "ZOLT_DEBUG="};
        const kvztest::ProgramResult run =
            kvztest::runProgram(DEFAULT_LOG_HOST, {libDir, "bad-close"}, env, folder.string());
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        // The layer's box first, then the library's line, once, before anything the host prints.
        EXPECT_TRUE(run.out.ends_with(row.warning + "okrinit 0 rc 0 desc processed ok\n")) << run.out;
        for (const char* line : {"WARNING: Initializing of message catalog failed.\n",
                                 "WARNING: Message catalog has wrong version.\n"})
            EXPECT_EQ(kvztest::occurrences(run.out, line), row.warning == line ? 1u : 0u) << run.out;
        if (row.box.empty()) {
            EXPECT_EQ(run.out, "okrinit 0 rc 0 desc processed ok\n");
        } else {
            EXPECT_NE(run.out.find(row.box), std::string::npos) << run.out;
        }
        const std::string log = kvztest::readFile((folder / "database" / "kvz4sap.log").string());
        EXPECT_NE(log.find(row.localLogLine + "\r\n"), std::string::npos) << log;
    }
}

}  // namespace
