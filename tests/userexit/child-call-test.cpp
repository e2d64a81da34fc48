// The datamover child call against a stand-in program on PATH (a shell script keeping the
// datamover contract), and the user exit's file names: numbering, same-second runs, planted links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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

// A file that can't be read comes back as "", so a check against "" can't tell a missing file from
// an empty one; tests that need the difference ask std::filesystem::exists.
std::string readFile(const std::string& p) {
    return kvz::os::readWholeFile(p).value_or("");
}

// Channel 0 into a file of the folder for the test's lifetime.
class LoggedTest : public ::testing::Test {
  protected:
    // An ASSERT that fails in SetUp keeps the test body from running, so no test searches a log
    // that was never opened.
    void SetUp() override { ASSERT_TRUE(logctx::setLog(path("log"), logctx::Create::Truncate, 0, 1)); }
    void TearDown() override { logctx::closeAll(); }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    std::string log() const { return readFile(path("log")); }
    // Destroyed with the fixture, which is after TearDown has closed the log channels writing into
    // the folder.
    kvztest::TempDir dir_;
};

// PATH and ZOLT_PROFILE belong to the whole process, so what SetUp changes TearDown has to undo,
// or later tests would look for programs in this test's folder.
class ChildCall : public LoggedTest {
  protected:
    void SetUp() override {
        LoggedTest::SetUp();
        const char* old = std::getenv("PATH");
        // With no PATH set at the start, TearDown sets this default instead of removing the
        // variable.
        oldPath_ = old ? old : "/usr/bin:/bin";
        std::filesystem::create_directories(path("bin"));
        ::setenv("PATH", (path("bin") + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("ZOLT_PROFILE", path("profile").c_str(), 1);
        // The list handed to the child call: one name, the same /a/x that the scripts report in
        // their result lines.
        std::ofstream(path("in")) << "/a/x\n";
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        ::unsetenv("ZOLT_PROFILE");
        LoggedTest::TearDown();
    }
    // The stand-in datamover: records its arguments and BI_ variables, runs `body`.
    void standIn(const std::string& body) {
        // The first echo starts the args file afresh and the second appends to it, so after a run
        // it holds that run's two lines. The stream is a temporary that closes at the end of its
        // statement: the script is complete, and no longer open for writing, before it is made
        // executable and started.
        const std::string p = path("bin/datamover");
        std::ofstream(p) << "#!/bin/sh\necho \"$@\" > " << path("args")
                         << "\necho \"$BI_CALLER $BI_REQUEST $BI_BACKUP\" >> " << path("args") << "\n"
                         << body << "\n";
        ::chmod(p.c_str(), 0755);
    }
    std::string oldPath_;
};

// An exit code of 0 or 1 gives 0, but not by itself: the output must also hold a product message
// and whole result lines. The cases "no output", "no product message" and "result line cut short"
// all exit 0 and still give 16. A child killed by signal 9 is logged as 137, that is 128 + 9.
TEST_F(ChildCall, ExitCodesOutputAndArguments) {
    struct Case {
        std::string name, body;
        int result;
        // A text the log must hold after the call, either the child's own output or the message
        // about the failure.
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
        // Emptied before each call, so a text logged by an earlier case can't satisfy this one's
        // searches.
        std::ofstream(path("log"), std::ios::trunc).close();
        Qx4uext2ZuqRequest child(path("in"), "backup");
        EXPECT_EQ(child.execute(), c.result);
        EXPECT_NE(log().find(c.inLog), std::string::npos) << log();
        EXPECT_NE(log().find("  /a/x"), std::string::npos) << log();  // the list shown before the call
        // Fixes the order of the arguments. The list file is the fourth, which is why the scripts
        // of later tests read "$4"; a change of order here breaks those scripts too. The second
        // line holds the three BI_ variables as the child saw them.
        EXPECT_EQ(readFile(path("args")),
                  "-p " + path("profile") + " -i " + path("in") + " -f backup -m data\nBRARCHIVE NEW FULL\n");
    }
}

TEST_F(ChildCall, StartFailureAndMissingProfile) {
    // The start failure is logged with the system's own error text, and the lack of output is
    // reported as well, with the same 8942E as a child that prints nothing.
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
        // Clears all hundred names, as the files of the case before, including the one
        // createUnique made, would shift the expected number. Removing a name that isn't there
        // does no harm.
        for (int i = 0; i < 100; ++i) std::filesystem::remove(base + "." + std::to_string(i));
        for (int i = 0; i < c.existing; ++i) std::ofstream(base + "." + std::to_string(i)) << "other";
        // Declared inside the loop, so each case starts with a claim that holds nothing.
        files::Claim held;
        const std::string made = files::createUnique(base, "mine", held);
        if (c.expected.empty()) {
            EXPECT_EQ(made, "") << c.existing;
            // The caller learns the reason from errno, so no call that could change it may be put
            // between createUnique and this check.
            EXPECT_EQ(errno, EEXIST);
        } else {
            EXPECT_EQ(made, base + c.expected) << c.existing;
            EXPECT_EQ(readFile(made), "mine");
        }
        // The files that were there first must still have their own content, also when no new name
        // could be made.
        for (int i = 0; i < c.existing; ++i) EXPECT_EQ(readFile(base + "." + std::to_string(i)), "other");
    }

    // Two runs of the same second: the second log takes ".1". A link planted at a name is skipped
    // and its target left alone.
    const time_t start = 1767225600;
    std::filesystem::create_directories(path("ue"));
    // Taken from the helper and not written out, so the planted name below agrees with the names
    // the log gets whatever text the helper makes of the time.
    const std::string stamp = tools::dateToTimestamp(start);
    std::ofstream(path("victim")) << "keep";
    ::symlink(path("victim").c_str(), (path("ue/qx4uext2.log.T") + stamp + ".0").c_str());
    // SetUp has channel 0 writing to the fixture's log; it is released first so that the user
    // exit's log can take the channel.
    logctx::releaseLog(0);
    EXPECT_EQ(openUserExitLog(path("ue"), start), 0);
    logctx::logMessage("first", 0, 1);
    logctx::releaseLog(0);
    // The first log is already released here, yet its name is not used again: that the file exists
    // is enough for the number to be passed over.
    EXPECT_EQ(openUserExitLog(path("ue"), start), 0);
    logctx::logMessage("second", 0, 1);
    logctx::releaseLog(0);
    // The link stands at .0, so the first run gets .1 and the second .2. Each file holds just its
    // own message, which shows that neither run wrote into the other's log.
    EXPECT_EQ(readFile(path("ue/qx4uext2.log.T") + stamp + ".1"), "first\n");
    EXPECT_EQ(readFile(path("ue/qx4uext2.log.T") + stamp + ".2"), "second\n");
    EXPECT_EQ(readFile(path("victim")), "keep");

    // Copies and appends refuse a planted link.
    std::ofstream(path("from")) << "data";
    ::symlink(path("victim").c_str(), path("link").c_str());
    // copyFile refuses the link with an exception for each of the three values of its last
    // argument, while setLog reports the refusal by returning false. The check of the victim
    // afterwards shows that nothing was written through the link before the refusal.
    EXPECT_THROW(files::copyFile(path("from"), path("link"), 0), Qx4uext2Exception);
    EXPECT_THROW(files::copyFile(path("from"), path("link"), 1), Qx4uext2Exception);
    EXPECT_THROW(files::copyFile(path("from"), path("link"), 2), Qx4uext2Exception);
    EXPECT_FALSE(logctx::setLog(path("link"), logctx::Create::Append, 1, 1));
    EXPECT_EQ(readFile(path("victim")), "keep");
    // The same source to a plain new name succeeds and returns 1, so the refusals above come from
    // the link and not from the source.
    EXPECT_EQ(files::copyFile(path("from"), path("copy"), 0), 1);
    EXPECT_EQ(readFile(path("copy")), "data");
}

// Works on the recovery logs alone: QX4_DIAGPATH puts them in the test's folder, and no datamover
// or log channel is involved. Database DB and node N0 from the command line have to match the
// ".DB.N0." inside the stored object names, or searches find nothing.
class ArchiveWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("QX4_DIAGPATH", dir_.path().c_str(), 1);
        // The count passed to parse below includes the leading "p", so it has to change together
        // with this list.
        const char* argv[] = {"p", "-OSNT", "-RL1", "-RQARCHIVE", "-DBDB", "-NNN0", "-LP/l", "-LNS1.LOG"};
        cmd_.parse(8, argv);
    }
    void TearDown() override { ::unsetenv("QX4_DIAGPATH"); }
    // One archive record with fixed values but for two: ext ends the object name and decides which
    // copy a search prefers, and id tells the records apart in the results.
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

// The written lines keep the order of the list, but a search goes by the extension: OLD stands
// last in the file and still loses, since 19990101000000 is before 20200101000000. Position
// decides only between ONE and TWO, whose extensions are equal.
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
    // The search reads logName from the record and fills in the rest of the same object, so
    // logName must be set before the call.
    log.mGet(nullptr, found);
    EXPECT_EQ(found.backupId, "TWO");  // equal extensions: the later line

    // An empty list appends one empty line, which searches pass over.
    const std::string before = readFile(log.fileName());
    log.mWrite({});
    EXPECT_EQ(readFile(log.fileName()), before + "\n");
    Qx4uext2RetrieveLog retrieves(cmd_);
    retrieves.mWrite({});
    EXPECT_EQ(readFile(retrieves.fileName()), "\n");
    // Starts from a fresh record; otherwise the "TWO" of the first search could still be there and
    // the check would pass without a match.
    found = Qx4uext2ArchiveLogInfo{};
    found.logName = "S1.LOG";
    log.mGet(nullptr, found);
    EXPECT_EQ(found.backupId, "TWO");
}

// With a dotted database name the search finds each log's own copy: a log whose name holds
// another's ("S1.LOG" and "S1.LOG.S") never gets the other's, and a log without a copy is not found.
TEST_F(ArchiveWrite, ADottedDatabaseFindsEachLogsOwnCopy) {
    const char* argv[] = {"p", "-OSNT", "-RL1", "-RQRETRIEVE", "-DBS.A", "-NNN0", "-LP/l", "-LNS1.LOG"};
    Qx4uext2CmdLine dotted;
    dotted.parse(8, argv);
    Qx4uext2ArchiveLog log(dotted);
    // The extension given to record() is a placeholder, as the whole object name is replaced at
    // once.
    auto copy = [](const std::string& stored, const std::string& id) {
        Qx4uext2ArchiveLogInfo a = record("20200101000000", id);
        a.objectName = stored;
        return a;
    };
    // A stored name is the log, the database, the node and the extension joined by dots. With
    // database S.A, "S1.LOG.S.A.N0." belongs to S1.LOG and "S1.LOG.S.S.A.N0." to S1.LOG.S. The
    // third has an extra ".S" between node and extension, so it is no copy of S2.LOG.
    log.mWrite({copy("/a/S1.LOG.S.A.N0.20200101000000", "OWN"),
                copy("/a/S1.LOG.S.S.A.N0.20200101000001", "S"),
                copy("/a/S2.LOG.S.A.N0.S.20200101000002", "ODD")});
    // "S1" is a mere beginning of stored names and "LOG.S" a piece from the middle. Both must
    // fail, so the match has to cover the full log name from the last slash up to the database.
    for (const auto& [name, id] : std::vector<std::pair<std::string, std::string>>{
             {"S1.LOG", "OWN"}, {"S1.LOG.S", "S"}, {"S1", ""}, {"S2.LOG", ""}, {"LOG.S", ""}}) {
        SCOPED_TRACE(name);
        Qx4uext2ArchiveLogInfo found;
        found.logName = name;
        if (id.empty()) {
            // A log without a copy is reported by an exception, not by a record with an empty id.
            EXPECT_THROW(log.mGet(nullptr, found), Qx4uext2RecLogContentsException);
            continue;
        }
        log.mGet(nullptr, found);
        EXPECT_EQ(found.backupId, id);
    }
}

}  // namespace

// Requests run in the process against the stand-in datamover, with a profile and recovery logs in
// the folder.
class RequestRun : public ChildCall {
  protected:
    void SetUp() override {
        ChildCall::SetUp();
        // One folder for each path the profile, the command line or QX4_DIAGPATH names, so a test
        // can check a single folder for files left behind.
        for (const char* d : {"logs", "arch", "ue", "diag", "ret"})
            std::filesystem::create_directories(path(d));
        ::setenv("QX4_DIAGPATH", path("diag").c_str(), 1);
        // Database and node repeat the values of the command line in request(), and they are also
        // part of the recovery logs' file names.
        std::ofstream(path("uext.ini"))
            << "LOG_DB_NAME DB\nLOG_DB_NODE N0\nLOG_ARCHIVE_PATH " << path("arch")
            << "\nLOG_USEREXIT_LOGPATH " << path("ue") << "\nLOG_RETRIEVE_PATH " << path("ret") << "\n";
    }
    void TearDown() override {
        ::unsetenv("QX4_DIAGPATH");
        ChildCall::TearDown();
    }
    // Replaces the whole file, so a test gives all the lines of one kind in one call and can
    // change them between cases.
    void recoveryLog(const std::string& kind, const std::string& text) {
        std::ofstream(path("diag/qx4recovery.DB.N0." + kind + ".log"), std::ios::binary | std::ios::trunc)
            << text;
    }
    // Runs the request for the log: its result.
    int request(const std::string& word, const std::string& log) {
        // Named strings, because argv holds pointers into them and they must live until parse has
        // run.
        const std::string lp = "-LP" + path("logs"), ln = "-LN" + log, rq = "-RQ" + word;
        const char* argv[] = {"p", "-OSLINUX", "-RL1", rq.c_str(), "-DBDB", "-NNN0", lp.c_str(), ln.c_str()};
        cmd_ = std::make_unique<Qx4uext2CmdLine>();
        cmd_->parse(8, argv);
        profile_ = std::make_unique<Qx4uext2Param>(*cmd_);
        profile_->parse(path("uext.ini"));
        request_ = createRequest(*profile_, *cmd_, tools::now());
        return request_->execute();
    }
    // Declared in the order they are built from each other; members are destroyed in reverse, so
    // the request goes before the profile and command line it was made from.
    std::unique_ptr<Qx4uext2CmdLine> cmd_;
    std::unique_ptr<Qx4uext2Param> profile_;
    std::unique_ptr<Qx4uext2Request> request_;
};

// A retrieve that brings no file back fails; one that does ends 0 with the file in place.
TEST_F(RequestRun, NullFallbackEndsZeroOnlyWithAFile) {
    // The restored backup does not hold the log, and no archive record names it: "#NULL".
    recoveryLog("backup", "B|20200101000000|w|1|D|o|VRQ|X0000001.LOG|X0000002.LOG|0\n");
    // The first time names the backup that was restored, the second is when the restore ran. It
    // points at the backup line above, whose range X0000001.LOG to X0000002.LOG doesn't include
    // S0000009.LOG.
    recoveryLog("restore", "R|20200101000000|20200102000000|1|D|o|VRQ|N/A|N/A|0\n");
    struct Case {
        std::string name, perLine;  // what the stand-in does for each listed name
        int exit, result;
        std::string inLog;
    } cases[] = {
        {"not found", "echo \"#NOTFOUND $name\"", 1, 16, "8943E"},
        {"restored", "echo x > \"$dir/$(basename \"$name\")\"; echo \"#RESTORED ID7 $name\"", 0, 0, "ID7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file brought back by one case must not count as the result of another.
        std::filesystem::remove(path("ret/S0000009.LOG"));
        std::ofstream(path("log"), std::ios::trunc).close();
        // Each list line is read as id, name and folder, here "#NULL", the log's path and the
        // retrieve folder; lines without a name are skipped. The product message comes first
        // because output without one fails whatever follows. Exit code 1 alone counts as warnings,
        // as the child call tests show, so the failure in "not found" comes from the log not being
        // brought back.
        standIn("echo 'QZW0001I: x'\nwhile read id name dir; do\n  [ -n \"$name\" ] || continue\n  " +
                c.perLine + "\ndone < \"$4\"\nexit " + std::to_string(c.exit));
        EXPECT_EQ(request("RETRIEVE", "S0000009.LOG"), c.result) << log();
        EXPECT_NE(log().find("#NULL " + path("logs") + "/S0000009.LOG " + path("ret")), std::string::npos)
            << log();
        EXPECT_NE(log().find(c.inLog), std::string::npos) << log();
        EXPECT_EQ(std::filesystem::exists(path("ret/S0000009.LOG")), c.result == 0);
        // The list file made for datamover must be gone after a failed request as well as after a
        // good one.
        for (const auto& e : std::filesystem::directory_iterator(path("ue")))
            ADD_FAILURE() << "left behind: " << e.path();
    }
}

// The copy in the archive folder has the log's mode; a private log's copy is never readable by
// others, also while datamover saves it.
TEST_F(RequestRun, ArchiveCopyKeepsTheLogsMode) {
    // The script logs the copy's mode at the moment datamover would read it; afterwards the copy
    // is removed and could no longer be checked. An archive list has the name as its first word,
    // unlike a retrieve list.
    standIn(
        "echo 'QZW0001I: x'\nwhile read name rest; do\n  [ -n \"$name\" ] || continue\n"
        "  echo \"QZW0002I: mode $(stat -c %a \"$name\") $(basename \"$name\")\"\n"
        "  echo \"#SAVED ID1 $name\"\ndone < \"$4\"\nexit 0");
    for (mode_t mode : {0600, 0640, 0644}) {
        SCOPED_TRACE(mode);
        std::ofstream(path("log"), std::ios::trunc).close();
        // This local hides the fixture's log(), hence the this->log() in the checks.
        const std::string log = path("logs/S0000001.LOG");
        std::filesystem::remove(log);
        std::ofstream(log) << "log data " << mode;
        ASSERT_EQ(::chmod(log.c_str(), mode), 0);
        EXPECT_EQ(request("ARCHIVE", "S0000001.LOG"), 0) << this->log();
        char octal[8];
        // Printed in octal to match stat's output: mode 0640 is looked for as "mode 640".
        std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
        EXPECT_NE(this->log().find(std::string("mode ") + octal + " S0000001.LOG.DB.N0."), std::string::npos)
            << this->log();
        EXPECT_TRUE(std::filesystem::is_empty(path("arch")));
    }
    // The copy itself: the source's mode, whatever the umask.
    const mode_t old = ::umask(077);
    // With the umask at 077, creating a file with mode 0644 gives just 0600 (0644 & ~077), so the
    // expected 0644 is reached only if copyFile sets the mode explicitly.
    for (mode_t mode : {0600, 0640, 0644}) {
        const std::string from = path("from"), to = path("to");
        std::filesystem::remove(from);
        std::filesystem::remove(to);
        std::ofstream(from) << "x";
        ::chmod(from.c_str(), mode);
        files::copyFile(from, to, 0);
        struct stat st {};
        ASSERT_EQ(::stat(to.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode) << mode;
    }
    ::umask(old);
}

// A copy in the archive folder that no live run holds is a killed run's: the next archive of the
// log replaces it and records the log. One that a live run holds, or a link, is refused.
TEST_F(RequestRun, ArchiveReplacesOnlyACopyNobodyHolds) {
    std::filesystem::create_directories(path("saved"));
    // The script keeps a copy of what it was given, because the file in the archive folder is gone
    // once the request has succeeded.
    standIn(
        "echo 'QZW0001I: x'\nwhile read name rest; do\n  [ -n \"$name\" ] || continue\n"
        "  cp \"$name\" " +
        path("saved") + "/\n  echo \"#SAVED ID1 $name\"\ndone < \"$4\"\nexit 0");
    const std::string logFile = path("logs/S0000001.LOG");
    std::ofstream(logFile) << "the log's own bytes\n";
    const time_t modified = 1767225600;
    const struct timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, logFile.c_str(), times, 0), 0);
    // The copy's extension comes from the log's modification time, which is why that time is set
    // above: the request will want exactly this name, and the test can put something there
    // beforehand.
    const std::string name = "S0000001.LOG.DB.N0." + tools::dateToTimestamp(modified);
    const std::string copy = path("arch/" + name);
    const std::string archiveLog = path("diag/qx4recovery.DB.N0.archive.log");
    enum class Holder { None, LiveRun, Link };
    struct Case {
        std::string name;
        Holder holder;
        int result;
    } cases[] = {
        {"left by a killed run", Holder::None, 0},
        {"held by a live run", Holder::LiveRun, 16},
        {"a link", Holder::Link, 16},
    };
    std::ofstream(path("victim")) << "keep";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path("log"), std::ios::trunc).close();
        std::filesystem::remove(archiveLog);
        std::filesystem::remove(path("saved/" + name));
        // For a link this removes the link itself and leaves the victim in place.
        std::filesystem::remove(copy);
        files::Claim live;
        if (c.holder == Holder::Link) {
            ASSERT_EQ(::symlink(path("victim").c_str(), copy.c_str()), 0);
        } else {
            // Differs from the log's content, so the saved bytes show whether the leftover was
            // really replaced or sent as it was.
            std::ofstream(copy) << "half a cop";
            if (c.holder == Holder::LiveRun) {
                // A flock belongs to the open file, not to the process, so this separate open
                // conflicts with the request's own although both are in one process. That lets the
                // test play the other live run. The claim has to stay in scope until the request
                // has returned.
                live = files::Claim(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
                ASSERT_EQ(::flock(live.fd(), LOCK_EX), 0);
            }
        }
        EXPECT_EQ(request("ARCHIVE", "S0000001.LOG"), c.result) << log();
        if (c.result == 0) {
            EXPECT_EQ(readFile(path("saved/" + name)), "the log's own bytes\n");
            EXPECT_NE(readFile(archiveLog).find("|" + copy + "|VRQ|ID1|"), std::string::npos)
                << readFile(archiveLog);
            EXPECT_FALSE(std::filesystem::exists(copy));
        } else {
            // A refusal leaves no trace besides the message: no record is written, and the file or
            // link at the name stays as it was.
            EXPECT_NE(log().find("8926E"), std::string::npos) << log();
            EXPECT_FALSE(std::filesystem::exists(archiveLog));
            EXPECT_TRUE(std::filesystem::is_symlink(copy) || readFile(copy) == "half a cop");
        }
        EXPECT_EQ(readFile(path("victim")), "keep");
    }
}

// Which archived copy a retrieve fetches, by the restores recorded.
TEST_F(RequestRun, RestoreChoiceFollowsTheRestoreWrittenLast) {
    // Backups B1 (Jan 1, logs 10 to 20) and B2 (Feb 1, logs 30 to 40); copies of S0000015 archived
    // before B1's restore, between the restores, and after both.
    // B1b (Jan 20, logs 10 to 20) is restored in the very second of its time stamp.
    recoveryLog("backup",
                "B|20200101000000|w|1|D|o|VRQ|S0000010.LOG|S0000020.LOG|0\n"
                "B|20200120000000|w|1|D|o|VRQ|S0000010.LOG|S0000020.LOG|0\n"
                "B|20200201000000|w|1|D|o|VRQ|S0000030.LOG|S0000040.LOG|0\n");
    // The extension is used both as the time in the record and as the end of the object name, as
    // one date places a copy in the story.
    auto copy = [&](const std::string& ext, const std::string& id) {
        return "A|x|" + ext + "|1|L|" + path("arch") + "/S0000015.LOG.DB.N0." + ext + "|VRQ|" + id +
               "|/l|0\n";
    };
    // Copies dated Jan 5, Jan 15, Feb 15 and Mar 5, to be set against the restores below: B1 on
    // Jan 10, B2 on Feb 20, B1 again on Mar 10.
    recoveryLog("archive", copy("20200105000000", "JAN") + copy("20200115000000", "MID") +
                               copy("20200215000000", "FEB") + copy("20200305000000", "MAR"));
    // After this restore alone the choice is JAN, of Jan 5; MID, of Jan 15, is later than the
    // restore. Restoring B1 again in March still gives JAN, although newer copies exist by then.
    const std::string b1 = "R|20200101000000|20200110000000|1|D|o|VRQ|N/A|N/A|0\n";
    const std::string b2 = "R|20200201000000|20200220000000|1|D|o|VRQ|N/A|N/A|0\n";
    const std::string b1again = "R|20200101000000|20200310000000|1|D|o|VRQ|N/A|N/A|0\n";
    // The 8 in the last field marks a failed restore. The choice doesn't fall back to the good
    // restore before it; it throws.
    const std::string b2failed = "R|20200201000000|20200320000000|1|D|o|VRQ|N/A|N/A|8\n";
    const std::string b1bSameSecond = "R|20200120000000|20200120000000|1|D|o|VRQ|N/A|N/A|0\n";
    struct Case {
        std::string name, restores, log, expected;  // expected backup id, empty: no choice
    } cases[] = {
        {"B1 restored: the copy of its time", b1, "S0000015.LOG", "JAN"},
        {"B1 then B2: outside B2, the latest copy", b1 + b2, "S0000015.LOG", "MAR"},
        {"B1, B2, B1 again: B1's copy", b1 + b2 + b1again, "S0000015.LOG", "JAN"},
        {"B1 again without line end", b1 + b2 + b1again.substr(0, b1again.size() - 1), "S0000015.LOG", "JAN"},
        {"the last restore failed", b1 + b2failed, "S0000015.LOG", ""},
        // The restore in the second of the backup's time stamp is that backup's, not the one before.
        {"B1b restored in its second, first in the log", b1bSameSecond, "S0000015.LOG", "MID"},
        {"B1b restored in its second after B1's restore", b1 + b1bSameSecond, "S0000015.LOG", "MID"},
        {"B1b in its second, then B1 again", b1 + b1bSameSecond + b1again, "S0000015.LOG", "JAN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the restore log changes from case to case; the backups and copies stay the same.
        recoveryLog("restore", c.restores);
        const std::string lp = "-LP" + path("logs"), ln = "-LN" + c.log;
        const char* argv[] = {"p",     "-OSLINUX", "-RL1",     "-RQRETRIEVE",
                              "-DBDB", "-NNN0",    lp.c_str(), ln.c_str()};
        Qx4uext2CmdLine cmd;
        cmd.parse(8, argv);
        Qx4uext2Param profile(cmd);
        // Built directly and never executed: chooseCopy reads the recovery logs, so no list file
        // or datamover is needed.
        Qx4uext2RetrieveRequest retrieve(profile, cmd, tools::now());
        if (c.expected.empty()) {
            EXPECT_THROW(retrieve.chooseCopy(), Qx4uext2RecLogContentsException);
            continue;
        }
        // Log 15 lies within 10 to 20 of B1 but outside 30 to 40 of B2. So after B2's restore the
        // newest copy, MAR, is taken.
        const auto [object, id] = retrieve.chooseCopy();
        EXPECT_EQ(id, c.expected);
        EXPECT_NE(object.find("/S0000015.LOG.DB.N0."), std::string::npos) << object;
    }
}

// A list file is held by the run that made it while the run lives. When every list name of the
// second is held by another run, the retrieve fails, says why, and leaves those files alone; the
// lists of runs that died are removed, and other names are left as they are.
TEST_F(RequestRun, HeldListNamesAreNeitherReadNorRemovedLeftoversAre) {
    recoveryLog("backup", "B|20200101000000|w|1|D|o|VRQ|X0000001.LOG|X0000002.LOG|0\n");
    recoveryLog("restore", "R|20200101000000|20200102000000|1|D|o|VRQ|N/A|N/A|0\n");
    // Gives the log a copy to fetch, so the request gets as far as making its list file and the
    // failure below is about the names.
    recoveryLog("archive", "A|x|20200105000000|1|L|" + path("arch") +
                               "/S0000003.LOG.DB.N0.20200105000000|VRQ|ID3|/l|0\n");
    standIn("echo 'QZW0001I: x'; exit 0");
    std::vector<std::string> others;
    // Holds the 300 open files and their locks until the request is over; a lock let go earlier
    // would turn its file into a leftover that may be removed.
    std::vector<files::Claim> held;
    const time_t now = tools::now();
    // The request reads the clock again for itself, so the names of three seconds are taken in
    // case time moves on after now was read.
    for (time_t t = now; t < now + 3; ++t)
        for (int i = 0; i < 100; ++i) {
            others.push_back(path("ue/retrieve_in.T") + tools::dateToTimestamp(t) + "." + std::to_string(i));
            std::ofstream(others.back()) << "OTHER /arch/other /ret\n";
            held.emplace_back(::open(others.back().c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(held.back().fd(), LOCK_EX), 0);
        }
    // An hour back, well away from the seconds whose names are held above.
    const std::string old = tools::dateToTimestamp(now - 3600);
    const std::vector<std::string> leftovers = {
        path("ue/retrieve_in.T") + old + ".0", path("ue/retrieve_in.T") + old + ".17",
        path("ue/archive_in.T") + old + ".0", path("diag/temp_in.T") + old + ".99"};
    // Each misses the pattern in one way: number 100 is above the highest, 99; no number; no time
    // stamp; temp_in in ue, where the leftover one is in diag; and a different ending.
    const std::vector<std::string> kept = {path("ue/retrieve_in.T") + old + ".100",
                                           path("ue/retrieve_in.T") + old, path("ue/archive_in"),
                                           path("ue/temp_in.T") + old + ".0", path("ue/archive_in.lock")};
    for (const std::string& f : leftovers) std::ofstream(f) << "DEAD /arch/dead /ret\n";
    for (const std::string& f : kept) std::ofstream(f) << "KEEP\n";
    // The free names of an hour ago are no way out, as the list is named for the current second.
    // The error text logged is that of EEXIST, which createUnique leaves when no number is free.
    EXPECT_EQ(request("RETRIEVE", "S0000003.LOG"), 16);
    EXPECT_NE(log().find("8920E"), std::string::npos) << log();
    EXPECT_NE(log().find("File exists"), std::string::npos) << log();
    EXPECT_FALSE(std::filesystem::exists(path("args"))) << "datamover is not run";
    for (const std::string& o : others) EXPECT_EQ(readFile(o), "OTHER /arch/other /ret\n") << o;
    for (const std::string& f : leftovers) EXPECT_FALSE(std::filesystem::exists(f)) << f;
    for (const std::string& f : kept) EXPECT_EQ(readFile(f), "KEEP\n") << f;
}
