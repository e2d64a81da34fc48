// qx4uext2 against the real service: log files whose names and folder hold bytes above 0x7F (UTF-8
// of three bytes, its low byte alone, bytes that are not UTF-8) and a backslash are archived and
// retrieved back byte-exact, each under its own name: "S€.LOG" and "S\xAC.LOG" never meet, nor
// names that hold one another (ASCII, a Latin-1 byte inside UTF-8 and inside Latin-1), whichever was
// archived later; a name that only others hold is not retrieved, and the retrieve fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/userexit-environment.h"
#include "tests/support/kestel-process.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/program-run.h"

namespace e2e {
namespace {

using kvztest::ProgramResult;
using kvztest::readFile;

// The folder carries the other rows: four bytes of UTF-8, bytes that are not UTF-8, a backslash.
const std::string kLogFolder = "logs-\xF0\x9F\x98\x80-\xC3\x28\xFE-A\\x";
// Each archive costs two runs. The names that later ones hold come first.
const std::vector<std::string> kLogs = {"1.LOG", "\xAC.LOG", "S\xE2\x82\xAC.LOG", "S\xAC.LOG", "S1.LOG"};

TEST(UserExitNameBytes, LogsOfEveryNameAreArchivedAndRetrievedUnderTheirOwnBytes) {
    kvztest::KestelProcess kestel;
    kestel.writeProfile();
    kestel.start();
    const ProgramResult password = kvztest::storeNodePassword(kestel);
    ASSERT_LE(password.code, 1) << password.out << password.err;
    auto path = [&](const std::string& name) { return kestel.file(name); };
    for (const std::string& d : {kLogFolder, std::string("arch"), std::string("uelog"), std::string("diag"),
                                 std::string("ret"), std::string("run")})
        std::filesystem::create_directories(path(d));
    std::ofstream(path("uext.ini")) << "LOG_DB_NAME SAMPLE\nLOG_DB_NODE NODE0000\nLOG_ARCHIVE_PATH "
                                    << path("arch") << "\nLOG_USEREXIT_LOGPATH " << path("uelog")
                                    << "\nLOG_RETRIEVE_PATH " << path("ret") << "\n";
    auto userExit = [&](const std::string& request, const std::string& log) {
        return kvztest::runProgram(kvztest::KestelProcess::program("qx4uext2"),
                                   {"-OSLINUX", "-RL1", "-RQ" + request, "-DBSAMPLE", "-NNNODE0000",
                                    "-LP" + path(kLogFolder), "-LN" + log},
                                   userExitEnvironment(kestel, path("uext.ini"), path("diag")), path("run"));
    };
    auto logText = [&] {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(path("uelog")))
            all += readFile(e.path().string());
        return all;
    };
    for (size_t i = 0; i < kLogs.size(); ++i) {
        std::ofstream(path(kLogFolder + "/" + kLogs[i]), std::ios::binary)
            << kvztest::patternBytes(3000 + i, 7 + i);
        ASSERT_EQ(userExit("ARCHIVE", kLogs[i]).code, 0) << kLogs[i] << "\n" << logText();
    }
    for (const std::string& log : kLogs) std::filesystem::remove(path(kLogFolder + "/" + log));
    // A database restore long ago: each retrieve takes the latest copy.
    std::ofstream(path("diag/qx4recovery.SAMPLE.NODE0000.backup.log"), std::ios::app)
        << "B|20251201000000|20251201001000|1|D|img1|VRQ|S0000000.LOG|S0000000.LOG|0\r\n";
    std::ofstream(path("diag/qx4recovery.SAMPLE.NODE0000.restore.log"), std::ios::app)
        << "R|20251201000000|20260101000000|1|D|img1|VRQ|N/A|N/A|0\r\n";
    for (size_t i = 0; i < kLogs.size(); ++i) {
        SCOPED_TRACE(kLogs[i]);
        ASSERT_EQ(userExit("RETRIEVE", kLogs[i]).code, 0) << logText();
        EXPECT_EQ(readFile(path("ret/" + kLogs[i])), kvztest::patternBytes(3000 + i, 7 + i));
    }
    // Every log holds ".LOG", none is it.
    EXPECT_NE(userExit("RETRIEVE", ".LOG").code, 0) << logText();
    EXPECT_FALSE(std::filesystem::exists(path("ret/.LOG")));
    size_t retrieved = 0;
    for (const auto& e : std::filesystem::directory_iterator(path("ret"))) retrieved += e.is_regular_file();
    EXPECT_EQ(retrieved, kLogs.size());
}

}  // namespace
}  // namespace e2e
