// The restore-state file through the simulated database, libkvzqx4.so and one real service: a file
// the library cannot use fails a restore of several sessions at once and names the file; a usable
// one, even one that ended sessions left raised, lets the database come back byte-exact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/pattern-bytes.h"
#include "tests/support/qx4-instance.h"
#include "tests/support/temp-dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Result = kvztest::Qx4Instance::Result;

TEST(Qx4RestoreState, AnUnusableFileFailsTheRestoreAndAUsableOneRestoresByteExact) {
    kvztest::Qx4Instance db(4);
    db.start();
    const Result created = db.qx4({"create", "SAMPLE"});
    ASSERT_EQ(created.code, 0) << created.output;
    const std::vector<std::string> files = {"t1", "data/t2"};
    for (size_t f = 0; f < files.size(); ++f) {
        fs::create_directories(fs::path(db.dbFolder() + "/" + files[f]).parent_path());
        std::ofstream(db.dbFolder() + "/" + files[f], std::ios::binary)
            << kvztest::patternBytes(2 * 1024 * 1024 + 13 * f, 77u + static_cast<uint32_t>(f));
    }
    const Result backup = db.qx4({"backup", "SAMPLE", "-n", "2"});
    ASSERT_EQ(backup.code, 0) << backup.output << db.kestel().output();
    const std::string ts = kvztest::Qx4Instance::timestampOf(backup.output);
    ASSERT_EQ(ts.size(), 14u) << backup.output;

    const std::string state = db.temp() + "/.kvzqx4_res.inst1.SAMPLE";
    const std::string into = db.kestel().file("restored");
    const std::vector<std::string> restore = {"restore", "SAMPLE", "-t", ts, "-n", "3", "--into", into};
    struct Row {
        const char* what;
        std::function<bool()> make;  // false: the row cannot be made here
    };
    const Row unusable[] = {
        {"a folder in its place", [&] { return fs::create_directory(state); }},
        {"another user's file",
         [&] {
             kvztest::writeFile(state, std::string(16, '\0'));
             return ::chown(state.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0;
         }},
    };
    for (const Row& row : unusable) {
        fs::remove_all(state);
        if (!row.make()) {
            std::cout << "[ SKIPPED  ] " << row.what << ": cannot give a file away without CAP_CHOWN\n";
            continue;
        }
        const Result failed = db.qx4(restore);
        EXPECT_NE(failed.code, 0) << row.what << failed.output;
        EXPECT_NE(failed.output.find("vendor code 11: .kvzqx4_res.inst1.SAMPLE"), std::string::npos)
            << row.what << failed.output;
        EXPECT_EQ(failed.output.find("SQL2546N"), std::string::npos) << row.what << failed.output;
    }

    // Usable: a record of this user that sessions which died long ago left raised.
    fs::remove_all(state);
    kvztest::writeFile(state, std::string("\2\0\0\0\1\0\0\0\1\0\0\0\0\0\0\0", 16));
    const Result restored = db.qx4(restore);
    ASSERT_EQ(restored.code, 0) << restored.output << db.kestel().output();
    for (const std::string& f : files)
        EXPECT_TRUE(kvztest::readFile(into + "/" + f) == kvztest::readFile(db.dbFolder() + "/" + f)) << f;
    EXPECT_EQ(kvztest::readFile(state), std::string("\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16));
}

}  // namespace
}  // namespace e2e
