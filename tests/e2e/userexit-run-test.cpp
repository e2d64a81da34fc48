// qx4uext2 as a child against the real service: a log archived through datamover and retrieved
// back byte-exact under its own name, with the archive and retrieve records written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/support/kestel-process.h"

namespace e2e {
namespace {

class UserExit : public ::testing::Test {
  protected:
    void SetUp() override {
        kestel_.writeProfile();
        kestel_.start();
        // The service keeps the node's password in the configuration file: the password job sets it.
        std::ofstream(path("pw")) << kvztest::KestelProcess::kPassword << "\n";
        const ProgramResult password = runProgram(kvztest::KestelProcess::program("datamover"),
                                                  {"-f", "password", "-p", kestel_.profile(), "-c"},
                                                  kestel_.clientEnvironment(), kestel_.folder(), path("pw"));
        ASSERT_LE(password.code, 1) << password.out << password.err;
        for (const char* d : {"logs", "arch", "uelog", "diag", "ret"})
            std::filesystem::create_directories(path(d));
        std::ofstream(path("uext.ini")) << "LOG_DB_NAME SAMPLE\nLOG_DB_NODE NODE0000\nLOG_ARCHIVE_PATH "
                                        << path("arch") << "\nLOG_USEREXIT_LOGPATH " << path("uelog")
                                        << "\nLOG_RETRIEVE_PATH " << path("ret") << "\nLOG_TRACE DETAIL\n";
    }
    std::string path(const std::string& name) const { return kestel_.file(name); }
    ProgramResult userExit(const std::string& request, const std::string& log,
                           std::vector<std::string> extraEnv = {}) {
        std::vector<std::string> env = kestel_.clientEnvironment();
        const char* oldPath = std::getenv("PATH");
        env.push_back("PATH=" + kvztest::KestelProcess::program("") + ":" +
                      (oldPath ? oldPath : "/usr/bin:/bin"));
        env.push_back("QX4_UEXT2_PROFILE=" + path("uext.ini"));
        env.push_back("QX4_DIAGPATH=" + path("diag"));
        for (const std::string& extra : extraEnv) {
            const std::string name = extra.substr(0, extra.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            env.push_back(extra);
        }
        return runProgram(kvztest::KestelProcess::program("qx4uext2"),
                          {"-OSLINUX", "-RL1", "-RQ" + request, "-DBSAMPLE", "-NNNODE0000",
                           "-LP" + path("logs"), "-LN" + log},
                          env, kestel_.folder());
    }
    std::string logText() const {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(path("uelog")))
            if (e.path().filename().string().rfind("qx4uext2.log", 0) == 0)
                all += readWhole(e.path().string());
        return all;
    }

    kvztest::KestelProcess kestel_;
};

TEST_F(UserExit, ArchiveThenRetrieveByteExact) {
    const std::string content = "log bytes\n" + std::string(10000, 'x');
    std::ofstream(path("logs/S0000001.LOG"), std::ios::binary) << content;
    const ProgramResult archived = userExit("ARCHIVE", "S0000001.LOG");
    ASSERT_EQ(archived.code, 0) << logText();
    const std::string archiveLog = readWhole(path("diag/qx4recovery.SAMPLE.NODE0000.archive.log"));
    EXPECT_EQ(archiveLog.rfind("A|", 0), 0u) << archiveLog;
    EXPECT_TRUE(std::filesystem::is_empty(path("arch")));

    // A restore record by hand: the latest successful restore of a backup that holds no logs.
    std::ofstream(path("diag/qx4recovery.SAMPLE.NODE0000.restore.log"))
        << "R|19990101000000|19990102000000|1|D|img|VRQ|N/A|N/A|0\r\n";
    std::filesystem::remove(path("logs/S0000001.LOG"));
    const ProgramResult retrieved = userExit("RETRIEVE", "S0000001.LOG");
    ASSERT_EQ(retrieved.code, 0) << logText();
    EXPECT_EQ(readWhole(path("ret/S0000001.LOG")), content);
    const std::string retrieveLog = readWhole(path("diag/qx4recovery.SAMPLE.NODE0000.retrieve.log"));
    EXPECT_EQ(retrieveLog.rfind("G|", 0), 0u) << retrieveLog;
}

TEST_F(UserExit, MissingLogAndMissingSettings) {
    EXPECT_EQ(userExit("ARCHIVE", "S0000009.LOG").code, 0);
    EXPECT_NE(logText().find("8925W"), std::string::npos) << logText();
    EXPECT_EQ(userExit("ARCHIVE", "S0000009.LOG", {"QX4_UEXT2_PROFILE="}).code, 20);
}

}  // namespace
}  // namespace e2e
