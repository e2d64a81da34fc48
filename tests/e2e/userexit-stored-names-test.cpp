// qx4uext2 against the real service: every archive that ends with 0 stores a name its records can
// hold and is retrieved back byte for byte; every other is refused at the archive and stores
// nothing. A log whose modification time is 0, a log name that ends in a point and one that starts
// with one, database S.A on node N and a database that ends in a point are archived and retrieved;
// log names with "|" or a line end, databases with "|", and nodes with a point or a line end
// (database S on node A.N would name the recovery logs of S.A on N) are refused with exit code 20.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/userexit-environment.h"
#include "tests/support/kestel-process.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/program-run.h"
#include "tests/support/store-contents.h"

namespace e2e {
namespace {

using kvztest::ProgramResult;
using kvztest::readFile;

constexpr int kRefused = 20;  // a command line the user exit does not take

TEST(UserExitStoredNames, WhatExitsZeroIsRetrievedAndEverythingElseIsRefusedAtTheArchive) {
    kvztest::KestelProcess kestel;
    kestel.writeProfile();
    kestel.start();
    const ProgramResult password = kvztest::storeNodePassword(kestel);
    ASSERT_LE(password.code, 1) << password.out << password.err;
    auto path = [&](const std::string& name) { return kestel.file(name); };
    for (const char* d : {"logs", "arch", "uelog", "diag", "ret", "run"})
        std::filesystem::create_directories(path(d));
    // One section per database and node, all with the same folders (S on A.N too: its command line
    // is what refuses it).
    {
        std::ofstream profile(path("uext.ini"));
        for (const auto& [db, node] : std::vector<std::pair<std::string, std::string>>{
                 {"SAMPLE", "NODE0000"}, {"S.A", "N"}, {"S", "A.N"}, {"S.", "N"}})
            profile << "LOG_DB_NAME " << db << "\nLOG_DB_NODE " << node << "\nLOG_ARCHIVE_PATH "
                    << path("arch") << "\nLOG_USEREXIT_LOGPATH " << path("uelog") << "\nLOG_RETRIEVE_PATH "
                    << path("ret") << "\n";
    }
    auto userExit = [&](const std::string& request, const std::string& db, const std::string& node,
                        const std::string& log) {
        return kvztest::runProgram(kvztest::KestelProcess::program("qx4uext2"),
                                   {"-OSLINUX", "-RL1", "-RQ" + request, "-DB" + db, "-NN" + node,
                                    "-LP" + path("logs"), "-LN" + log},
                                   userExitEnvironment(kestel, path("uext.ini"), path("diag")), path("run"));
    };
    auto logText = [&] {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(path("uelog")))
            all += readFile(e.path().string());
        return all;
    };
    struct Row {
        const char* name;
        std::string db, node, log;
        bool mtimeZero;
        bool archived;  // else refused at the archive
    };
    const std::vector<Row> rows = {
        {"modification time 0", "SAMPLE", "NODE0000", "S0000001.LOG", true, true},
        {"a point at the end", "SAMPLE", "NODE0000", "S0000002.LOG.", false, true},
        {"a point at the start", "SAMPLE", "NODE0000", ".S0000003.LOG", false, true},
        {"a bar in the log name", "SAMPLE", "NODE0000", "S|4.LOG", false, false},
        {"a line end in the log name", "SAMPLE", "NODE0000", "S5\n.LOG", false, false},
        {"a carriage return in the log name", "SAMPLE", "NODE0000", "S6.LOG\r", false, false},
        {"database S.A on node N", "S.A", "N", "S0000007.LOG", false, true},
        {"database S on node A.N", "S", "A.N", "S0000007.LOG", false, false},
        {"a point at the database's end", "S.", "N", "S0000008.LOG", false, true},
        {"a bar in the database", "S|A", "N", "S0000009.LOG", false, false},
        {"a line end in the node", "SAMPLE", "NODE\n0000", "S0000010.LOG", false, false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        const std::string file = path("logs/" + r.log);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << kvztest::patternBytes(2000 + i, 3 + i);
        if (r.mtimeZero) {
            const struct timespec times[2] = {{0, 0}, {0, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        }
        const size_t stored = kvztest::listedObjects(kestel.store()).size();
        const ProgramResult archive = userExit("ARCHIVE", r.db, r.node, r.log);
        if (r.archived) {
            EXPECT_EQ(archive.code, 0) << logText();
        } else {
            EXPECT_EQ(archive.code, kRefused) << logText();
            EXPECT_EQ(kvztest::listedObjects(kestel.store()).size(), stored);
        }
        std::filesystem::remove(file);
    }
    // Only the databases and nodes that were taken have recovery logs: database S on node A.N has
    // none of its own, nor one it shares.
    for (const auto& e : std::filesystem::directory_iterator(path("diag"))) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.rfind("qx4recovery.SAMPLE.NODE0000.", 0) == 0 ||
                    name.rfind("qx4recovery.S.A.N.", 0) == 0 || name.rfind("qx4recovery.S..N.", 0) == 0)
            << name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(path("arch")));

    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        if (!r.archived) continue;
        SCOPED_TRACE(r.name);
        // A database restore long ago: the retrieve takes the latest copy.
        const std::string logs = path("diag/qx4recovery." + r.db + "." + r.node + ".");
        std::ofstream(logs + "backup.log", std::ios::trunc)
            << "B|20251201000000|20251201001000|1|D|img1|VRQ|S0000000.LOG|S0000000.LOG|0\n";
        std::ofstream(logs + "restore.log", std::ios::trunc)
            << "R|20251201000000|20260101000000|1|D|img1|VRQ|N/A|N/A|0\n";
        EXPECT_EQ(userExit("RETRIEVE", r.db, r.node, r.log).code, 0) << logText();
        EXPECT_TRUE(readFile(path("ret/" + r.log)) == kvztest::patternBytes(2000 + i, 3 + i));
    }
}

}  // namespace
}  // namespace e2e
