/*
 * Exercises the user exit's parts inside the test process: command line, profile, recovery-log
 * records and searches, and the reading of the child's output. A parsed command line comes first,
 * because the profile and recovery-log objects are built from it and take database and node from
 * there. The fixtures write real files into a temporary directory and steer the code to them
 * through TEMP and QX4_DIAGPATH, which are process-wide, so these tests cannot share a process in
 * parallel. Failures are mostly recognised by the message identifier in the exception's text or by
 * the exception's type.
 */
#include "userexit/userexit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/file-util.h"
#include "tests/support/temp-dir.h"

namespace {

using namespace uext;

// Opens the message catalog once, before the first test runs, because the tests compare message
// texts.
class Catalog : public ::testing::Environment {
  public:
    void SetUp() override { okr_open_message_catalog(false, "QZW"); }
};
// Registration has to happen before the tests start, and initialising a namespace-scope variable
// does that without a main function here. googletest takes ownership of the object, so it must not
// be deleted.
const auto* const kCatalog = ::testing::AddGlobalTestEnvironment(new Catalog);

// A file that cannot be read looks the same as an empty one.
std::string readFile(const std::string& p) {
    return kvz::os::readWholeFile(p).value_or("");
}
// Binary mode keeps "\r\n" and odd bytes as given. The temporary stream is closed at the end of
// the statement, so the text is on disk before the code under test reads it.
void writeFile(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Returns the message of a refused call, or "" when it is accepted. The program name is put in
// front because parse() takes an argv in the usual form; `args` is a copy, so the caller's list
// keeps its content.
std::string parseError(std::vector<const char*> args) {
    args.insert(args.begin(), "qx4uext2");
    Qx4uext2CmdLine c;
    try {
        c.parse(static_cast<int>(args.size()), args.data());
    } catch (const Qx4uext2Exception& e) {
        return e.text();
    }
    return "";
}

TEST(CommandLine, RefusedArgumentsGiveTheirMessage) {
    // A complete call, so that the appended argument alone decides the result. Many cases repeat
    // an option given here, which is allowed, and the repeated value is checked like the first.
    const std::vector<const char*> good = {"-OSnt",       "-RL1",  "-RQarchive", "-DBSAMPLE",
                                           "-NNNODE0000", "-LP/l", "-LNS1.LOG"};
    struct Case {
        const char* arg;
        const char* expected;  // empty: accepted
    } cases[] = {
        {"-OSlinux", ""},
        {"-OSAIX", "8912E"},
        {"-DB", "8912E"},
        {"-NN", "8911E"},
        {"-SP", ""},
        {"-SP12a", "8912E"},
        {"-SP-5", "8912E"},
        {"-APsecret", ""},
        {"-x", "8910E"},
        {"-rqARCHIVE", "8910E"},
        {"-DBA B", "8912E"},
        {"-NNa\tb", "8912E"},
        {"-LNa b", "8912E"},
        {"-RQDELETE", "8912E"},
        {"-LP/a b", "8912E"},
        {"-LP", "8911E"},
        // What a recovery-log record cannot hold: "|" and line ends, in every value that goes there.
        {"-LNa|b", "8912E"},
        {"-LNa\nb", "8912E"},
        {"-LNa\r", "8912E"},
        {"-DBS|A", "8912E"},
        {"-DBS\n", "8912E"},
        {"-NNN|1", "8912E"},
        {"-NNN\r\n", "8912E"},
        {"-LP/a|b", "8912E"},
        {"-LP/a\nb", "8912E"},
        // The database and node are joined by points in file names: none in the node (S.A on N and
        // S on A.N would share their recovery logs); a point in the database or the log name is its
        // own.
        {"-NNA.N", "8912E"},
        {"-NN.N", "8912E"},
        {"-NNN.", "8912E"},
        {"-DBS.A", ""},
        {"-DBS.", ""},
        {"-LNS1.LOG.", ""},
        {"-LN.S1", ""},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps a refused argument from spoiling the next one.
        std::vector<const char*> args = good;
        args.push_back(c.arg);
        const std::string err = parseError(args);
        // Accepted arguments need their own comparison: searching for an empty string succeeds in
        // any text, so an unexpected error would go unnoticed.
        if (*c.expected == 0)
            EXPECT_EQ(err, "") << c.arg;
        else
            EXPECT_NE(err.find(c.expected), std::string::npos) << c.arg << ": " << err;
        EXPECT_EQ(err.find("secret"), std::string::npos);
    }
}

TEST(CommandLine, MissingOptionsAndSummary) {
    // With only the request given, one message names the six other required options together, in a
    // fixed order.
    const std::string err = parseError({"-RQRETRIEVE"});
    EXPECT_NE(err.find("8913E"), std::string::npos) << err;
    EXPECT_NE(err.find("-OS-RL-DB-NN-LP-LN"), std::string::npos) << err;

    // The options are deliberately out of order and include a password. getAll() puts them into
    // its own order and leaves -AP out altogether.
    const char* argv[] = {"p", "-LNS1.LOG", "-APpw", "-OSNT", "-RL1", "-RQARCHIVE", "-DBD", "-NNN", "-LP/l"};
    Qx4uext2CmdLine c;
    // The count includes the program name: "p" and eight options.
    c.parse(9, argv);
    EXPECT_EQ(c.getAll(), "p -OSNT -RL1 -RQARCHIVE -DBD -NNN -LP/l -LNS1.LOG");
    EXPECT_EQ(c.getCallText().find("pw"), std::string::npos);
}

// Parses profile texts against a fixed command line for SAMPLE on NODE0000 and keeps the resulting
// object, so a test can query it even after parse() has thrown.
class ProfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* argv[] = {"p",         "-OSNT",       "-RL1",  "-RQARCHIVE",
                              "-DBSAMPLE", "-NNNODE0000", "-LP/l", "-LNS1.LOG"};
        cmd_.parse(8, argv);
        ::setenv("TEMP", dir_.path().c_str(), 1);
    }
    // The directory is removed with the fixture, so TEMP must not go on naming it in later tests.
    void TearDown() override { ::unsetenv("TEMP"); }
    // Severity outcome: "" ok, "W" ignored, "E" contents; with the text.
    std::pair<std::string, std::string> parse(const std::string& text) {
        const std::string p = dir_.path() + "/profile";
        writeFile(p, text);
        // A new object for each text, so that keywords seen in one profile do not count as
        // repeated in the next.
        profile_ = std::make_unique<Qx4uext2Param>(cmd_);
        // Only the two profile exceptions become outcomes; another exception leaves this helper
        // and fails the test.
        try {
            profile_->parse(p);
        } catch (const Qx4uext2ProfileIgnoredException& e) {
            return {"W", e.text()};
        } catch (const Qx4uext2ProfileContentsException& e) {
            return {"E", e.text()};
        }
        return {"", ""};
    }
    // Both paths name the existing temporary directory, so the section passes by itself and an
    // outcome other than "" comes from `extra`.
    std::string section(const std::string& extra) {
        return "LOG_DB_NAME SAMPLE\nLOG_DB_NODE NODE0000\nLOG_ARCHIVE_PATH " + dir_.path() +
               "\nLOG_USEREXIT_LOGPATH " + dir_.path() + "\n" + extra;
    }
    kvztest::TempDir dir_;
    Qx4uext2CmdLine cmd_;
    std::unique_ptr<Qx4uext2Param> profile_;
};

TEST_F(ProfileTest, Outcomes) {
    struct Case {
        // Keywords and values are accepted in either case, and "maybe" is reported as MAYBE.
        // Repetition, whether of one keyword or of the whole section for the same database and
        // node, is a warning; unknown keywords, missing or surplus values and paths that do not
        // exist are errors.
        std::string text, outcome, id;
    } cases[] = {
        {section(""), "", ""},
        {section("log_trace detail # comment\n"), "", ""},
        {section("LOG_ARCHIVE_PATH " + dir_.path() + "\n"), "W", "8934W"},
        {section("LOG_KEEP 3\n"), "E", "8931E"},
        {section("LOG_TRACE maybe\n"), "E", "MAYBE"},
        {section("LOG_TRACE\n"), "E", "8932E"},
        {section("LOG_TRACE YES extra\n"), "E", "8930E"},
        {"LOG_DB_NAME OTHER\nLOG_DB_NODE NODE0000\n", "E", "8933E"},
        {section("LOG_RETRIEVE_PATH /no/such/dir\n"), "E", "8924E"},
        {section("") + "LOG_DB_NAME SAMPLE\nLOG_DB_NODE NODE0000\n", "W", "8934W"},
    };
    for (const Case& c : cases) {
        const auto [outcome, text] = parse(c.text);
        EXPECT_EQ(outcome, c.outcome) << c.text << text;
        // The accepted rows have an empty id, which is found in any text, so for them the outcome
        // comparison above does the checking.
        EXPECT_NE(text.find(c.id), std::string::npos) << c.text << text;
    }
    parse(section("LOG_TRACE detail\n"));
    // DETAIL is level 2; the object is the one left by the parse just before.
    EXPECT_EQ(profile_->getTraceLevel(), 2);
}

TEST_F(ProfileTest, MissingSectionReportsRequiredPathsAndFallsBack) {
    // A profile with no section at all is an error that lists both required paths in one text, not
    // just the first one missing.
    const auto [outcome, text] = parse("# nothing\n");
    EXPECT_EQ(outcome, "E");
    EXPECT_NE(text.find("LOG_USEREXIT_LOGPATH missing"), std::string::npos) << text;
    EXPECT_NE(text.find("LOG_ARCHIVE_PATH missing"), std::string::npos) << text;
    // The log path falls back to TEMP, which SetUp pointed at this directory, so there is still a
    // place to log the error.
    EXPECT_EQ(profile_->getUserExitLogPath(), dir_.path());
}

TEST(Records, GoldenLinesAndParsing) {
    Qx4uext2ArchiveLogInfo a;
    a.backupTime = "b";
    a.writeTime = "w";
    a.sessions = 1;
    a.type = "L";
    a.objectName = "/arch/S0000001.LOG.SAMPLE.NODE0000.e";
    a.storage = "VRQ";
    a.backupId = "ID1";
    a.directory = "/logs/";
    a.rc = 0;
    // Ten fields separated by "|", with the kind letter first and the return code last. This
    // layout is what existing recovery logs hold, so a change here also affects reading them.
    EXPECT_EQ(archiveLine(a), "A|b|w|1|L|/arch/S0000001.LOG.SAMPLE.NODE0000.e|VRQ|ID1|/logs/|0");
    const auto back = parseArchive(archiveLine(a));
    // The log name has no field of its own. It is taken from the object name by dropping the
    // folder "/arch/" and the parts SAMPLE, NODE0000 and e, the last of which becomes the
    // extension.
    EXPECT_EQ(back.logName, "S0000001.LOG");
    EXPECT_EQ(back.extension, "e");
    Qx4uext2RetrieveLogInfo g;
    g.backupTime = "1";
    g.writeTime = "2";
    g.sessions = 1;
    g.type = "L";
    g.objectName = "o";
    g.storage = "VRQ";
    g.backupId = "ID";
    g.directory = "/r";
    g.rc = 16;
    EXPECT_EQ(retrieveLine(g), "G|1|2|1|L|o|VRQ|ID|/r|16");

    // In backup records the eighth and ninth fields are the first and last log. The "\r\n" at the
    // end must not become part of the return code.
    const auto b = parseBackup("B|b|w|1|D|X.SAMPLE.NODE0000.b.1|VRQ|S0000120.LOG|S0000123.LOG|0\r\n", "B");
    EXPECT_EQ(b.firstLog, "S0000120.LOG");
    EXPECT_EQ(b.lastLog, "S0000123.LOG");
    const auto r = parseBackup("R|b|w|1|D|X|VRQ|N/A|N/A|0", "B");
    // A line of another kind than the one asked for gives an empty backup time, not an exception.
    EXPECT_EQ(r.backupTime, "");
    EXPECT_EQ(r.firstLog, "N/A");
    EXPECT_TRUE(isRecordLine("A|b|w|1|L|o|VRQ|I|d|0", "A"));
    // These fail in turn for an eleventh field, the wrong kind, a return code that is no number,
    // and too few fields.
    for (const char* bad : {"A|b|w|1|L|o|VRQ|I|d|0|x", "B|b|w|1|L|o|VRQ|I|d|0", "A|b|w|1|L|o|VRQ|I|d|x", "A"})
        EXPECT_FALSE(isRecordLine(bad, "A")) << bad;
    // The folder and the last three parts go: "S1.LOG.DB.N.20020215103000" leaves "S1.LOG". A name
    // without those parts is kept whole, and a qx4recovery name is returned unchanged, folder
    // included.
    EXPECT_EQ(getOriginalName("/a/S1.LOG.DB.N.20020215103000"), "S1.LOG");
    EXPECT_EQ(getOriginalName("/a/S1.LOG"), "S1.LOG");
    EXPECT_EQ(getOriginalName("/a/"), "");
    EXPECT_EQ(getOriginalName("/d/qx4recovery.X"), "/d/qx4recovery.X");
}

// A stored name is a copy of a log only as a whole: "<log>.<database>.<node>.<14 digits>" after
// the archive folder, from the request's own parts; dotted names, names holding one another and
// bytes above 127 match their own copies alone.
TEST(RecordParsing, AStoredNameMatchesOnlyTheWholeNameOfItsLog) {
    const std::string ts = "20200101103000";
    // The literal is split because a hex escape takes every hex digit that follows: "\xff1" would
    // be read as one escape too large for a char.
    const std::string high =
        "S\xe9\xff"
        "1.LOG";
    // Points make a stored name ambiguous when it is cut apart. "S1.LOG.S.S.A.N0" belongs to log
    // S1.LOG.S of database S.A, and for log S1.LOG the expected name is "S1.LOG.S.A.N0", which
    // differs. Points in the node are covered here too, although the command line refuses them.
    struct Case {
        std::string stored, log, db, node;
        bool match;
    } cases[] = {
        {"/a/S1.LOG.DB.N0." + ts, "S1.LOG", "DB", "N0", true},
        {"S1.LOG.DB.N0." + ts, "S1.LOG", "DB", "N0", true},  // no folder
        {"/a/b/S1.LOG.S.A.N0." + ts, "S1.LOG", "S.A", "N0", true},
        {"/a/S1.LOG.S.S.A.N0." + ts, "S1.LOG", "S.A", "N0", false},  // the copy of S1.LOG.S
        {"/a/S1.LOG.S.S.A.N0." + ts, "S1.LOG.S", "S.A", "N0", true},
        {"/a/S1.LOG.S.A.N0." + ts, "S1.LOG.S", "S.A", "N0", false},
        {"/a/S1.LOG.DB.N.X." + ts, "S1.LOG", "DB", "N.X", true},
        {"/a/S1.LOG.DB.N.X." + ts, "S1.LOG", "DB.N", "X", true},         // the same bytes: the same log
        {"/a/XS1.LOG.DB.N0." + ts, "S1.LOG", "DB", "N0", false},         // a name holding the log's
        {"/a/S1.LOG.DB.N0." + ts, "1.LOG", "DB", "N0", false},           // a name the log's holds
        {"/a/S1.LOG.DB.N0.2020010110300", "S1.LOG", "DB", "N0", false},  // 13 digits
        {"/a/S1.LOG.DB.N0.2020010110300x", "S1.LOG", "DB", "N0", false},
        {"/a/S1.LOG.DB.N0." + ts + ".1", "S1.LOG", "DB", "N0", false},
        {"/a/S1.LOG.DB.N00." + ts, "S1.LOG", "DB", "N0", false},
        {"/a/S1.LOG.DBX.N0." + ts, "S1.LOG", "DB", "N0", false},
        {"/a/" + high + ".D\xe4.N\x80." + ts, high, "D\xe4", "N\x80", true},
        {"/a/" + high + ".D\xe4.N\x80." + ts,
         "S\xe9\xfe"
         "1.LOG",
         "D\xe4", "N\x80", false},
        {"/d/qx4recovery.DB.N0.archive.log", "S1.LOG", "DB", "N0", false},
        {"", "S1.LOG", "DB", "N0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isArchivedCopyOf(c.stored, c.log, c.db, c.node), c.match)
            << c.stored << " " << c.log << " " << c.db << " " << c.node;
}

TEST(RecoveryAppend, TornTailIsEndedAndRecordsGoInOneWrite) {
    kvztest::TempDir dir;
    const std::string p = dir.path() + "/log";
    writeFile(p, "A|torn");
    kvz::os::appendRecoveryLog(p, "l1\nl2\nl3\n");
    // The old fragment gets a line end first, so l1 starts on its own line and is not swallowed by
    // "A|torn".
    EXPECT_EQ(readFile(p), "A|torn\nl1\nl2\nl3\n");
    ::symlink(p.c_str(), (dir.path() + "/link").c_str());
    // A symbolic link is refused even though it leads to a log that could be appended to.
    EXPECT_THROW(kvz::os::appendRecoveryLog(dir.path() + "/link", "x\n"), std::exception);
}

// Points QX4_DIAGPATH at a temporary directory and parses a call for database DB and node N0.
// Those two names appear in the file names from file() and in the object names from archive(), so
// all three must be changed together.
class RecoveryLogs : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("QX4_DIAGPATH", dir_.path().c_str(), 1);
        const char* argv[] = {"p", "-OSNT", "-RL1", "-RQRETRIEVE", "-DBDB", "-NNN0", "-LP/l", "-LNS1.LOG"};
        cmd_.parse(8, argv);
    }
    std::string file(const std::string& kind) { return dir_.path() + "/qx4recovery.DB.N0." + kind + ".log"; }
    // For example, S1.LOG with extension 20200101000000, written 20200101000001 and id FIRST gives
    // "A|x|20200101000001|1|L|/a/S1.LOG.DB.N0.20200101000000|VRQ|FIRST|/l|0" and a line end. The
    // extension must have 14 digits for the name to count as a copy of the log.
    static std::string archive(const std::string& name, const std::string& ext, const std::string& written,
                               const std::string& id) {
        return "A|x|" + written + "|1|L|/a/" + name + ".DB.N0." + ext + "|VRQ|" + id + "|/l|0\n";
    }
    kvztest::TempDir dir_;
    Qx4uext2CmdLine cmd_;
};

TEST_F(RecoveryLogs, ArchiveSearchesAcrossWindowsIntervalsAndBadLines) {
    std::string text = archive("S1.LOG", "20200101000000", "20200101000001", "FIRST");
    const std::string filler = archive("S9.LOG", "20200101000002", "20200101000002", "F");
    while (text.size() < 4990) text += filler;
    text += archive("S2.LOG", "20200101000003", "20200101000003", "EDGE");  // crosses the 5000-byte edge
    // A filler line is 65 bytes long, so these put 3900 bytes between the S2.LOG record and those
    // that follow.
    for (int i = 0; i < 60; ++i) text += filler;
    // Three lines that name S1.LOG but are no records: one has an eleventh field, one is of kind
    // B, and one has the return code "x". No search may answer with them.
    text += "A|y|20200102000000|1|L|/a/S1.LOG.DB.N0.20200102000000|VRQ|ELEVEN|/l|0|extra\n";
    text += "B|y|20200102000000|1|L|/a/S1.LOG.DB.N0.20200102000000|VRQ|BKIND|/l|0\n";
    text += "A|y|20200102000000|1|L|/a/S1.LOG.DB.N0.20200102000000|VRQ|XRC|/l|x\n";
    text += archive("S1.LOG", "20200102120000", "20200102120001", "SECOND");
    text += "A|torn";
    writeFile(file("archive"), text);
    Qx4uext2ArchiveLog log(cmd_);
    Qx4uext2ArchiveLogInfo a;
    a.logName = "S1.LOG";
    // Without an interval the newest record wins, here the one of 2 January.
    log.mGet(nullptr, a);
    EXPECT_EQ(a.backupId, "SECOND");
    // An interval covering 1 January only. SECOND carries 2 January in both its extension and its
    // write time, so the older FIRST is the answer.
    Qx4uext2LogInfo day1;
    day1.backupTime = "20200101000000";
    day1.writeTime = "20200101235959";
    // mGet reads the log name from the same object it fills, so the object is cleared and named
    // again before each search.
    a = {};
    a.logName = "S1.LOG";
    log.mGet(&day1, a);
    EXPECT_EQ(a.backupId, "FIRST");
    a = {};
    a.logName = "S2.LOG";
    log.mGet(nullptr, a);
    EXPECT_EQ(a.backupId, "EDGE");
    a = {};
    a.logName = "S7.LOG";
    // A log without a record is reported by an exception, so callers need not test for an empty
    // result.
    EXPECT_THROW(log.mGet(nullptr, a), Qx4uext2RecLogContentsException);

    // An append after the torn tail: the fragment stays skipped, the new record is found.
    Qx4uext2ArchiveLogInfo n = parseArchive(archive("S3.LOG", "20200103000000", "20200103000000", "NEW"));
    log.mWrite({n});
    a = {};
    a.logName = "S3.LOG";
    log.mGet(nullptr, a);
    EXPECT_EQ(a.backupId, "NEW");
}

// Logs whose names contain one another, in both directions: each search answers the record of its
// own log, also when a record of a name holding it is newer; a name with no record of its own is
// not found, even though other names hold it.
TEST_F(RecoveryLogs, ArchiveSearchMatchesTheLogNameExactly) {
    struct Row {
        const char* kind;
        std::string shorter, longer;
    };
    // In each row the shorter name is, byte for byte, the end of the longer one: \xAC is the last
    // byte of \xE2\x82\xAC. A search for a substring or a common ending would therefore confuse
    // them.
    const std::vector<Row> rows = {
        {"ASCII", "1.LOG", "S1.LOG"},
        {"Latin-1 byte in UTF-8",
         "\xAC"
         "1.LOG",
         "\xE2\x82\xAC"
         "1.LOG"},
        {"Latin-1 byte in UTF-8 of another", "\xA5.LOG", "X\xE6\x97\xA5.LOG"},
    };
    std::string text;
    // The counter supplies the 14th digit of the extension, as in "2020010100000" + "0", so there
    // can be at most ten rows.
    int n = 0;
    // The longer name is archived last (a newer extension), then the shorter once more before it.
    for (const Row& r : rows) {
        text += archive(r.shorter, "2020010100000" + std::to_string(n), "20200101000001", "S-" + r.shorter);
        text += archive(r.longer, "2020010200000" + std::to_string(n), "20200102000001", "L-" + r.longer);
        ++n;
    }
    text += archive("S2.LOG", "20200103000000", "20200103000001", "ONLY-LONGER");
    writeFile(file("archive"), text);
    Qx4uext2ArchiveLog log(cmd_);
    // An interval wide enough for every record, so a search with it must give the same answers as
    // one without.
    Qx4uext2LogInfo all;
    all.backupTime = "00000000000000";
    all.writeTime = "99999999999999";
    for (const Row& r : rows) {
        const Qx4uext2LogInfo* const intervals[] = {nullptr, &all};
        for (const Qx4uext2LogInfo* interval : intervals) {
            SCOPED_TRACE(std::string(r.kind) + (interval ? ", interval" : ""));
            Qx4uext2ArchiveLogInfo a;
            a.logName = r.shorter;
            log.mGet(interval, a);
            // The longer name's record is a day newer, so a loose comparison would answer "L-"
            // here.
            EXPECT_EQ(a.backupId, "S-" + r.shorter);
            EXPECT_EQ(a.logName, r.shorter);
            a = {};
            a.logName = r.longer;
            log.mGet(interval, a);
            EXPECT_EQ(a.backupId, "L-" + r.longer);
        }
    }
    Qx4uext2ArchiveLogInfo a;
    // "2.LOG" occurs only inside S2.LOG, which must not count as a find.
    a.logName = "2.LOG";
    EXPECT_THROW(log.mGet(nullptr, a), Qx4uext2RecLogContentsException);
}

// A last record without a line end counts, in every search; a torn fragment does not.
TEST_F(RecoveryLogs, LastRecordWithoutLineEndIsRead) {
    // The newer record ends at the last byte of the file. If it were dropped for want of a line
    // end, the search would answer FIRST.
    writeFile(file("archive"), archive("S1.LOG", "20200101000000", "20200101000001", "FIRST") +
                                   "A|x|20200102000000|1|L|/a/S1.LOG.DB.N0.20200102000000|VRQ|LAST|/l|0");
    writeFile(file("backup"),
              "B|20200101000000|w|1|D|o|VRQ|S1.LOG|S2.LOG|0\nB|20200201000000|w|1|D|o|VRQ|S3.LOG|S5.LOG|0");
    // The last restore record ends in a lone "\r", which has to be removed without a "\n" after
    // it.
    writeFile(
        file("restore"),
        "R|20200101000000|20200110000000|1|D|o|VRQ|N/A|N/A|0\nR|20200201000000|20200210000000|1|D|o|VRQ|N/"
        "A|N/A|0\r");
    Qx4uext2ArchiveLogInfo a;
    a.logName = "S1.LOG";
    Qx4uext2ArchiveLog(cmd_).mGet(nullptr, a);
    EXPECT_EQ(a.backupId, "LAST");
    Qx4uext2BackupLogInfo b;
    b.backupTime = "20200201000000";
    Qx4uext2BackupLog(cmd_).mGet(b);
    EXPECT_EQ(b.firstLog, "S3.LOG");
    Qx4uext2BackupLogInfo latest;
    Qx4uext2RestoreLog restores(cmd_);
    // With one argument the search answers the latest restore; with two, the next one after the
    // time in the first argument.
    restores.mGet(latest);
    EXPECT_EQ(latest.backupTime, "20200201000000");
    Qx4uext2BackupLogInfo next;
    // The restores were written on 10 January and 10 February, so the next one after 15 January is
    // the second.
    b.backupTime = "20200115000000";
    restores.mGet(b, next);
    EXPECT_EQ(next.writeTime, "20200210000000");

    // This last line breaks off in its third field, so it is no record and the complete one before
    // it is the answer.
    writeFile(file("archive"),
              archive("S1.LOG", "20200101000000", "20200101000001", "FIRST") + "A|x|2020010");
    a = {};
    a.logName = "S1.LOG";
    Qx4uext2ArchiveLog(cmd_).mGet(nullptr, a);
    EXPECT_EQ(a.backupId, "FIRST");
}

// Lines longer than the 2048-character buffer read as several pieces, none of them a record.
TEST_F(RecoveryLogs, OverlongLinesAreNoRecords) {
    // The line would name a newer copy of S1.LOG if it were read whole. Its second piece starts
    // among the x's and has only five fields, so it fails the record check.
    const std::string longName(3000, 'x');
    writeFile(file("archive"), archive("S1.LOG", "20200101000000", "20200101000001", "SHORT") +
                                   "A|x|20200102000000|1|L|/a/" + longName +
                                   "/S1.LOG.DB.N0.20200102000000|VRQ|LONG|/l|0\n");
    Qx4uext2ArchiveLogInfo a;
    a.logName = "S1.LOG";
    Qx4uext2ArchiveLog(cmd_).mGet(nullptr, a);
    EXPECT_EQ(a.backupId, "SHORT");
}

TEST_F(RecoveryLogs, BackupHalvingAndRestoreSearches) {
    // The empty line, the "\r\n" and "bad line" lie between the records, and a search that lands
    // on one of them has to find its way to a real record. The records are in ascending order of
    // backup time.
    writeFile(
        file("backup"),
        "B|20200101000000|w|1|D|o|VRQ|S1.LOG|S2.LOG|0\r\n\r\nB|20200201000000|w|1|D|o|VRQ|S3.LOG|S5.LOG|0\n"
        "bad line\nB|20200301000000|w|1|D|o|VRQ|S6.LOG|S7.LOG|0\n");
    Qx4uext2BackupLog backups(cmd_);
    for (const char* stamp : {"20200101000000", "20200201000000", "20200301000000"}) {
        Qx4uext2BackupLogInfo b;
        b.backupTime = stamp;
        backups.mGet(b);
        EXPECT_FALSE(b.firstLog.empty()) << stamp;
    }
    // The backup time must match exactly. A time between two records is an error and does not give
    // the nearer one.
    Qx4uext2BackupLogInfo between;
    between.backupTime = "20200115000000";
    EXPECT_THROW(backups.mGet(between), Qx4uext2RecLogContentsException);

    Qx4uext2RestoreLog restores(cmd_);
    writeFile(file("restore"), "R|20200201000000|20200210000000|1|D|o|VRQ|N/A|N/A|0\r\n");
    Qx4uext2BackupLogInfo latest;
    restores.mGet(latest);  // one record under 1000 bytes is found
    EXPECT_EQ(latest.backupTime, "20200201000000");
    // A restore appended while the file is open is seen by the next search; it failed.
    std::ofstream(file("restore"), std::ios::app) << "R|20200301000000|20200310000000|1|D|o|VRQ|N/A|N/A|4\n";
    // The newest restore now has return code 4. The search throws and does not fall back to the
    // older one that succeeded.
    EXPECT_THROW(restores.mGet(latest), Qx4uext2RecLogContentsException);
    Qx4uext2BackupLogInfo b;
    // The next restore is chosen by its write time: the backup it restored, of 1 February, is
    // older than 5 February, but it was written on the 10th. No restore was written before the
    // 5th, so mGetPrevious throws.
    b.backupTime = "20200205000000";
    Qx4uext2BackupLogInfo next, prev;
    restores.mGet(b, next);
    EXPECT_EQ(next.writeTime, "20200210000000");
    EXPECT_THROW(restores.mGetPrevious(b, prev), Qx4uext2RecLogContentsException);
}

TEST(ChildOutput, ResultLinesAndExitCodes) {
    Qx4uext2ZuqRequest r("in", "backup");
    // The repeated #SAVED line is stored once, so #NOTFOUND takes index 1 with "#NULL" in place of
    // an identifier. #ERROR and #DELETED add no entry, which leaves index 2 empty.
    EXPECT_EQ(r.processOutput({"QZW1000I: hello", "#SAVED ID1 /a/x", "#SAVED ID1 /a/x", "#NOTFOUND /a/y",
                               "#ERROR /a/z", "#DELETED ID /a/w"}),
              0);
    EXPECT_EQ(r.getZuqd(0), "ID1");
    EXPECT_EQ(r.getPath(0), "/a/x");
    EXPECT_EQ(r.getZuqd(1), "#NULL");
    EXPECT_EQ(r.getPath(1), "/a/y");
    EXPECT_EQ(r.getZuqd(2), "");
    EXPECT_EQ(r.getZuqd(-1), "");
    Qx4uext2ZuqRequest noProduct("in", "backup");
    // Output without any QZW message line counts as failed, although its #SAVED line is still
    // stored.
    EXPECT_EQ(noProduct.processOutput({"#SAVED ID /a"}), 16);
    EXPECT_EQ(noProduct.getZuqd(0), "ID");
    Qx4uext2ZuqRequest noPath("in", "backup");
    // A #SAVED line without a path makes the result 16 and stores nothing.
    EXPECT_EQ(noPath.processOutput({"QZW1I x", "#SAVED ID"}), 16);
    EXPECT_EQ(noPath.getZuqd(0), "");
    // Exit code 1 still counts as success; 2, 3 and -1 all become 16.
    for (auto [code, expected] : {std::pair{0, 0}, {1, 0}, {2, 16}, {3, 16}, {-1, 16}})
        EXPECT_EQ(r.mapRc(code), expected) << code;
}

}  // namespace
