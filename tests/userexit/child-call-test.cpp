// The datamover child call against a stand-in program on PATH (a shell script keeping the
// datamover contract), and the user exit's file names: numbering, same-second runs, planted links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/file-util.h"
#include "tests/support/temp-dir.h"
#include "userexit/userexit.h"

namespace {

using namespace uext;

std::string readFile(const std::string& p) {
    return kvz::os::readWholeFile(p).value_or("");
}

// Channel 0 into a file of the folder for the test's lifetime.
class LoggedTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(logctx::setLog(path("log"), logctx::Create::Truncate, 0, 1)); }
    void TearDown() override { logctx::closeAll(); }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    std::string log() const { return readFile(path("log")); }
    kvztest::TempDir dir_;
};

class ChildCall : public LoggedTest {
  protected:
    void SetUp() override {
        LoggedTest::SetUp();
        const char* old = std::getenv("PATH");
        oldPath_ = old ? old : "/usr/bin:/bin";
        std::filesystem::create_directories(path("bin"));
        ::setenv("PATH", (path("bin") + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("ZOLT_PROFILE", path("profile").c_str(), 1);
        std::ofstream(path("in")) << "/a/x\n";
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        ::unsetenv("ZOLT_PROFILE");
        LoggedTest::TearDown();
    }
    // The stand-in datamover: records its arguments and BI_ variables, runs `body`.
    void standIn(const std::string& body) {
        const std::string p = path("bin/datamover");
        std::ofstream(p) << "#!/bin/sh\necho \"$@\" > " << path("args")
                         << "\necho \"$BI_CALLER $BI_REQUEST $BI_BACKUP\" >> " << path("args") << "\n"
                         << body << "\n";
        ::chmod(p.c_str(), 0755);
    }
    std::string oldPath_;
};

TEST_F(ChildCall, ExitCodesOutputAndArguments) {
    struct Case {
        std::string name, body;
        int result;
        std::string inLog;
    } cases[] = {
        {"clean", "echo 'QZW0001I: hello'; echo '#SAVED ID1 /a/x'; exit 0", 0, "#SAVED ID1 /a/x"},
        {"warnings", "echo 'QZW1224W: x'; echo '#SAVED ID1 /a/x'; exit 1", 0, "call to datamover: 1"},
        {"failed", "echo 'QZW1201E: x'; echo '#ERROR /a/x'; exit 2", 16, "call to datamover: 2"},
        {"other code", "echo 'QZW1201E: x'; exit 3", 16, "8940E"},
        {"signal", "echo 'QZW1201E: x'; kill -9 $$", 16, "call to datamover: 137"},
        {"no product message", "echo 'sh: datamover: not found'; echo '#SAVED ID1 /a/x'; exit 0", 16,
         "sh: datamover: not found"},
        {"no output", "exit 0", 16, "8942E"},
        {"result line cut short", "echo 'QZW0001I: x'; echo '#SAVED ID1'; exit 0", 16, "8936E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standIn(c.body);
        std::ofstream(path("log"), std::ios::trunc).close();
        Qx4uext2ZuqRequest child(path("in"), "backup");
        EXPECT_EQ(child.execute(), c.result);
        EXPECT_NE(log().find(c.inLog), std::string::npos) << log();
        EXPECT_NE(log().find("  /a/x"), std::string::npos) << log();  // the list shown before the call
        EXPECT_EQ(readFile(path("args")),
                  "-p " + path("profile") + " -i " + path("in") + " -f backup -m data\nBRARCHIVE NEW FULL\n");
    }
}

TEST_F(ChildCall, StartFailureAndMissingProfile) {
    Qx4uext2ZuqRequest missing(path("in"), "restore");  // no datamover on PATH
    EXPECT_EQ(missing.execute(), 16);
    EXPECT_NE(log().find("8940E"), std::string::npos) << log();
    EXPECT_NE(log().find("No such file or directory"), std::string::npos) << log();
    EXPECT_NE(log().find("8942E"), std::string::npos) << log();

    standIn("echo 'QZW0001I: x'; exit 0");
    ::unsetenv("ZOLT_PROFILE");
    Qx4uext2ZuqRequest noProfile(path("in"), "restore");
    EXPECT_EQ(noProfile.execute(), 16);
    EXPECT_NE(log().find("ZOLT_PROFILE"), std::string::npos) << log();
    EXPECT_FALSE(std::filesystem::exists(path("args")));  // not started
}

class FileNames : public LoggedTest {};

TEST_F(FileNames, NumbersSameSecondRunsAndPlantedLinks) {
    const std::string base = path("f.T20260101000000");
    struct Case {
        int existing;          // .0 to .(existing - 1) exist
        std::string expected;  // empty: no name can be created
    } cases[] = {{0, ".0"}, {1, ".1"}, {5, ".5"}, {99, ".99"}, {100, ""}};
    for (const Case& c : cases) {
        for (int i = 0; i < 100; ++i) std::filesystem::remove(base + "." + std::to_string(i));
        for (int i = 0; i < c.existing; ++i) std::ofstream(base + "." + std::to_string(i)) << "other";
        const std::string made = files::createUnique(base, "mine");
        if (c.expected.empty()) {
            EXPECT_EQ(made, "") << c.existing;
            EXPECT_EQ(errno, EEXIST);
        } else {
            EXPECT_EQ(made, base + c.expected) << c.existing;
            EXPECT_EQ(readFile(made), "mine");
        }
        for (int i = 0; i < c.existing; ++i) EXPECT_EQ(readFile(base + "." + std::to_string(i)), "other");
    }

    // Two runs of the same second: the second log takes ".1". A link planted at a name is skipped
    // and its target left alone.
    const time_t start = 1767225600;
    std::filesystem::create_directories(path("ue"));
    const std::string stamp = tools::dateToTimestamp(start);
    std::ofstream(path("victim")) << "keep";
    ::symlink(path("victim").c_str(), (path("ue/qx4uext2.log.T") + stamp + ".0").c_str());
    logctx::releaseLog(0);
    EXPECT_EQ(openUserExitLog(path("ue"), start), 0);
    logctx::logMessage("first", 0, 1);
    logctx::releaseLog(0);
    EXPECT_EQ(openUserExitLog(path("ue"), start), 0);
    logctx::logMessage("second", 0, 1);
    logctx::releaseLog(0);
    EXPECT_EQ(readFile(path("ue/qx4uext2.log.T") + stamp + ".1"), "first\n");
    EXPECT_EQ(readFile(path("ue/qx4uext2.log.T") + stamp + ".2"), "second\n");
    EXPECT_EQ(readFile(path("victim")), "keep");

    // Copies and appends refuse a planted link.
    std::ofstream(path("from")) << "data";
    ::symlink(path("victim").c_str(), path("link").c_str());
    EXPECT_THROW(files::copyFile(path("from"), path("link"), 0), Qx4uext2Exception);
    EXPECT_THROW(files::copyFile(path("from"), path("link"), 1), Qx4uext2Exception);
    EXPECT_THROW(files::copyFile(path("from"), path("link"), 2), Qx4uext2Exception);
    EXPECT_FALSE(logctx::setLog(path("link"), logctx::Create::Append, 1, 1));
    EXPECT_EQ(readFile(path("victim")), "keep");
    EXPECT_EQ(files::copyFile(path("from"), path("copy"), 0), 1);
    EXPECT_EQ(readFile(path("copy")), "data");
}

class ArchiveWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("QX4_DIAGPATH", dir_.path().c_str(), 1);
        const char* argv[] = {"p", "-OSNT", "-RL1", "-RQARCHIVE", "-DBDB", "-NNN0", "-LP/l", "-LNS1.LOG"};
        cmd_.parse(8, argv);
    }
    void TearDown() override { ::unsetenv("QX4_DIAGPATH"); }
    static Qx4uext2ArchiveLogInfo record(const std::string& ext, const std::string& id) {
        Qx4uext2ArchiveLogInfo a;
        a.backupTime = "20200101000000";
        a.writeTime = "20200101000001";
        a.sessions = 1;
        a.type = "L";
        a.objectName = "/a/S1.LOG.DB.N0." + ext;
        a.storage = "VRQ";
        a.backupId = id;
        a.directory = "/l";
        return a;
    }
    kvztest::TempDir dir_;
    Qx4uext2CmdLine cmd_;
};

TEST_F(ArchiveWrite, ThreeRecordsInOneWriteAndEqualExtensions) {
    Qx4uext2ArchiveLog log(cmd_);
    log.mWrite(
        {record("20200101000000", "ONE"), record("20200101000000", "TWO"), record("19990101000000", "OLD")});
    EXPECT_EQ(readFile(log.fileName()),
              "A|20200101000000|20200101000001|1|L|/a/S1.LOG.DB.N0.20200101000000|VRQ|ONE|/l|0\n"
              "A|20200101000000|20200101000001|1|L|/a/S1.LOG.DB.N0.20200101000000|VRQ|TWO|/l|0\n"
              "A|20200101000000|20200101000001|1|L|/a/S1.LOG.DB.N0.19990101000000|VRQ|OLD|/l|0\n");
    Qx4uext2ArchiveLogInfo found;
    found.logName = "S1.LOG";
    log.mGet(nullptr, found);
    EXPECT_EQ(found.backupId, "TWO");  // equal extensions: the later line
}

}  // namespace
