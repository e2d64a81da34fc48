// The engine's parts in-process: the profile language, the session check and the server choice,
// backup ids and texts, and the configuration file's layouts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "classic/engine/config-file.h"
#include "classic/engine/messages.h"
#include "classic/engine/profile.h"
#include "classic/engine/servers.h"
#include "classic/engine/traps.h"
#include "classic/engine/utilities.h"
#include "framework/text/password-scramble.h"
#include "platform/os/byte-order.h"
#include "tests/support/fast-clock.h"
#include "tests/support/name-bytes.h"
#include "tests/support/scoped-utc.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"
#include "tests/support/trap-receiver.h"

namespace {

using namespace kvz::classic;

// A run state whose output stream is a temporary file.
struct Captured {
    // Public so that a test can preset any setting before the call it checks and read the results
    // from the same object afterwards.
    RunState rs;
    // The temporary file has no name to clean up: the C library removes it when the stream is
    // closed, so the destructor's fclose is all the cleanup there is.
    Captured() { rs.out = std::tmpfile(); }
    ~Captured() { std::fclose(rs.out); }
    // Returns everything written since construction, not just what is new since the last call,
    // because each call rewinds to the start. The flush comes first so that text still in the
    // stream's buffer is in the file before it is read back.
    std::string text() {
        std::fflush(rs.out);
        std::rewind(rs.out);
        std::string t;
        // The character is held in an int so that a byte 0xFF in the output is not taken for EOF.
        for (int c; (c = std::fgetc(rs.out)) != EOF;) t.push_back(static_cast<char>(c));
        return t;
    }
};

// Fixture that gives each test a directory of its own. GoogleTest builds a new fixture object per
// test, so files written by one test are not seen by another, while several blocks within one test
// share the directory.
class ClassicParts : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = kvztest::makeTempDir("classic-parts"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        // The unnamed stream is destroyed at the end of this statement, which closes the file, so
        // its bytes are complete before the path is returned. Binary mode keeps zero bytes and
        // line ends as given, which the configuration file tests depend on.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Parses the profile text; the output stream's text.
    std::string parse(Captured& c, const std::string& profile) {
        // The name is the same on every call, so a second parse in one test overwrites the first
        // profile. The result of openUtlProfile is dropped here; callers judge by the output and
        // by exitCode.
        const std::string path = write("initSID.utl", profile);
        openUtlProfile(c.rs, path);
        return c.text();
    }
    std::filesystem::path dir_;
};

// Runs one profile that mixes several statements per line, a lower-case keyword, and keywords with
// their value left out, and expects no output at all. A keyword directly followed by another
// keyword takes a default instead of swallowing it.
TEST_F(ClassicParts, ProfileStatementsSetTheirSettings) {
    Captured c;
    const std::string out =
        parse(c,
              "# a comment line\n"
              "backupidprefix ABCDEF\n"
              "MAX_SESSIONS 3 MAX_ARCH_SESSIONS 1 MAX_BACK_SESSIONS 2 MAX_RESTORE_SESSIONS 4\n"
              "REDOLOG_COPIES 2 BATCH ON REPORT 2 TRACE 201 TRACEMAX\n"
              "EXITONERROR 3 USERPROMPT NO MAILPROG /bin/mail root MAX_VERSIONS DPORT 4000\n"
              "RL_COMPRESSION ON MULTIPLEXING 4 CONFIG_FILE /x/y.zuq SORT_FILE /x/sort\n"
              "DISKBUFFSIZE 1024 VORNBUFFSIZE FSYNC 5 BACKCLIENT /opt/agent RETRY 0 TCPWAIT 0\n"
              "FILE_RETRIES 7 FILESONCONTR 2 SNMPTRAP 127.0.0.1 public ERROR LOG_SERVER SRV1\n"
              "PERF_MONITOR 10.0.0.1 4711\n"
              "FRONTEND /bin/echo a b\n");
    EXPECT_EQ(out, "");
    const RunState& rs = c.rs;
    EXPECT_EQ(rs.exitCode, 0);
    EXPECT_EQ(rs.prefix, "ABCDEF");
    EXPECT_TRUE(rs.prefixGiven);
    // Only the first six characters are compared, since the rest of the id is made from the
    // current time.
    EXPECT_EQ(rs.runBid.substr(0, 6), "ABCDEF");
    EXPECT_EQ(rs.sessions, 3);
    EXPECT_EQ(rs.archSessions, 1);
    EXPECT_EQ(rs.backSessions, 2);
    EXPECT_EQ(rs.restoreSessions, 4);
    EXPECT_EQ(rs.redologCopies, 2);
    EXPECT_EQ(rs.batch, 1);
    EXPECT_EQ(rs.reportLevel, 2);
    EXPECT_EQ(rs.traceFlags, 201u);
    // TRACEMAX stands at the end of its line without a number, so this is the value for a missing
    // argument. MAX_VERSIONS (10) and VORNBUFFSIZE (131072) below are the same case with another
    // keyword following on the same line.
    EXPECT_EQ(rs.traceMax, 102400);
    EXPECT_EQ(rs.exitOnError, 3);
    EXPECT_EQ(rs.userPrompt, 0);
    EXPECT_EQ(rs.mailProgram, "/bin/mail");
    EXPECT_EQ(rs.mailArgument, "root");
    EXPECT_EQ(rs.versionsToKeep, 10);
    EXPECT_EQ(rs.dataPort, 4000);
    EXPECT_EQ(rs.rlCompression, 1);
    EXPECT_EQ(rs.multiplex, 4);
    EXPECT_EQ(rs.configFile, "/x/y.zuq");
    EXPECT_EQ(rs.sortFile, "/x/sort");
    EXPECT_EQ(rs.sortFileFlag, 1);
    EXPECT_EQ(rs.diskBuffer, 1024);
    EXPECT_EQ(rs.vornBuffer, 131072);
    EXPECT_EQ(rs.fsyncCount, 5);
    EXPECT_EQ(rs.agentProgram, "/opt/agent");
    EXPECT_EQ(rs.retries, 0);
    EXPECT_EQ(rs.tcpWait, 0);
    EXPECT_EQ(rs.fileRetries, 7);
    EXPECT_EQ(rs.filesPerControl, 2);
    ASSERT_EQ(rs.snmp.size(), 1u);
    EXPECT_EQ(rs.snmp[0].host, "127.0.0.1");
    EXPECT_EQ(rs.snmp[0].community, "public");
    // The word ERROR in the SNMPTRAP statement is stored as the number 3.
    EXPECT_EQ(rs.snmp[0].level, 3);
    EXPECT_EQ(rs.logServerFlag, 1);
    EXPECT_EQ(rs.logServerName, "SRV1");
    // The LOG_SERVER statement gives just a server name, so 2 is the level that applies when no
    // level word follows.
    EXPECT_EQ(rs.logLevel, 2);
    EXPECT_EQ(rs.perfState, 1);
    EXPECT_EQ(rs.perfHost, "10.0.0.1");
    EXPECT_EQ(rs.perfPort, 4711);
    EXPECT_EQ(rs.frontend.program, "/bin/echo");
    // The first word after FRONTEND is the program; the remaining words of the line become its
    // arguments, in order.
    EXPECT_EQ(rs.frontend.arguments, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ClassicParts, ServerStatements) {
    // Three spellings that must give the same server: upper case, lower-case keywords, and a
    // backup class list that repeats MC_A. The repeated class is dropped, so the third text also
    // ends with two backup classes and a configured count of 2.
    for (const char* text :
         {"SERVER SRV1 SESSIONS 2 BRBACKUPMGTCLASS MC_A MC_B BRARCHIVEMGTCLASS MC_A VORNNODE N1\n",
          "server SRV1 sessions 2 brbackupmgtclass MC_A MC_B brarchivemgtclass MC_A vornnode N1\n",
          "SERVER SRV1 SESSIONS 2 BRBACKUPMGTCLASS MC_A MC_B MC_A BRARCHIVEMGTCLASS MC_A "
          "VORNNODE N1\n"}) {
        Captured c;
        EXPECT_EQ(parse(c, text), "") << text;
        ASSERT_EQ(c.rs.servers.size(), 1u) << text;
        const ServConf& s = c.rs.servers[0];
        EXPECT_EQ(s.name, "SRV1");
        EXPECT_EQ(s.sessions, 2);
        EXPECT_EQ(s.node, "N1");
        ASSERT_EQ(s.backup.size(), 2u) << text;
        EXPECT_EQ(s.backup[0].name, "MC_A");
        EXPECT_EQ(s.backup[1].name, "MC_B");
        EXPECT_EQ(s.configuredBackup, 2) << text;
        EXPECT_EQ(s.configuredArchive, 1);
        // Without a USE_AT or USE_AT2 statement the server may be used on all seven days.
        EXPECT_EQ(s.weekdays, (std::array<int32_t, 7>{1, 1, 1, 1, 1, 1, 1}));
    }
    struct Case {
        const char* text;
        std::vector<std::string> names;
        int exitCode;
        const char* message;  // expected in the output, "" for none
    };
    // One character over the longest name that is kept, which is 64.
    const std::string longName(65, 'x');
    // The name 1srv is taken when SESSIONS follows it. As the last word of the statement it is
    // reported as an unknown parameter instead, and the server gets the default name. For the
    // session number, nine digits are refused, while the eight-digit and ten-digit values pass
    // without a message.
    const Case cases[] = {
        {"SERVER", {"DEFAULT_VORN_SERVER"}, 0, ""},
        {"SERVER SESSIONS 3", {"DEFAULT_VORN_SERVER"}, 0, ""},
        {"SERVER SRV1 SERVER SRV2 SESSIONS 1", {"SRV1", "SRV2"}, 0, ""},
        {"SERVER 1srv SESSIONS 2", {"1srv"}, 0, ""},
        {"SERVER 1srv", {"DEFAULT_VORN_SERVER"}, 2, "ZUQ0001E: Unknown profile parameter: 1srv at line "},
        {"SERVER SRV1 SESSIONS 123456789", {"SRV1"}, 2, "ZUQ0001E"},
        {"SERVER SRV1 SESSIONS 12345678", {"SRV1"}, 0, ""},
        {"SERVER SRV1 SESSIONS 1234567890", {"SRV1"}, 0, ""},
    };
    for (const Case& k : cases) {
        Captured c;
        const std::string out = parse(c, std::string(k.text) + "\n");
        std::vector<std::string> names;
        for (const ServConf& s : c.rs.servers) names.push_back(s.name);
        EXPECT_EQ(names, k.names) << k.text;
        EXPECT_EQ(c.rs.exitCode, k.exitCode) << k.text << out;
        // An empty message demands that nothing was written at all; otherwise the given text only
        // has to occur somewhere, since line numbers and further messages may surround it.
        if (*k.message)
            EXPECT_NE(out.find(k.message), std::string::npos) << k.text << "\n" << out;
        else
            EXPECT_EQ(out, "") << k.text;
    }
    {
        // The overlong name is the last word of the statement: that is only a warning with exit
        // code 1, and the name is cut to its first 64 characters.
        Captured c;
        const std::string out = parse(c, "SERVER " + longName + "\n");
        EXPECT_EQ(out, "ZUQ6002W: The SERVERNAME must be less than 65 characters.\n");
        EXPECT_EQ(c.rs.exitCode, 1);
        EXPECT_EQ(c.rs.servers.at(0).name, longName.substr(0, 64));
    }
    {
        // The same overlong name with another keyword after it is an error with exit code 2, so
        // the message's severity letter depends on what follows the name.
        Captured c;
        const std::string out = parse(c, "SERVER " + longName + " SESSIONS 1\n");
        EXPECT_EQ(out, "ZUQ6002E: The SERVERNAME must be less than 65 characters.\n");
        EXPECT_EQ(c.rs.exitCode, 2);
    }
    {
        // The same kind of limit for a management class: 31 characters are one too many, and the
        // class is still stored, cut to 30.
        Captured c;
        const std::string out = parse(c, "SERVER S BRBACKUPMGTCLASS " + std::string(31, 'm') + "\n");
        EXPECT_EQ(out, "ZUQ6004E: The MANAGEMENTCLASSNAME must be less than 31 characters.\n");
        EXPECT_EQ(c.rs.servers.at(0).backup.at(0).name, std::string(30, 'm'));
    }
}

// In the expected arrays the index is the day number as written in the profile, from 0 to 6, and 1
// marks a day on which the server may be used.
TEST_F(ClassicParts, WeekdaysOfUseAtAndUseAt2) {
    using Days = std::array<int32_t, 7>;
    struct Case {
        const char* text;
        Days days;
        int exitCode;
    };
    // "USE_AT 0 7" keeps day 0 but rejects 7, which lies outside 0 to 6, hence exit code 2. For
    // USE_AT2 the day comes from the first of the three fields: "2-5" is expected to set day 2 and
    // "4,6" day 4, and a star sets all seven.
    const Case cases[] = {
        {"SERVER S USE_AT 1 3", {0, 1, 0, 1, 0, 0, 0}, 0},
        {"SERVER S USE_AT 0 7", {1, 0, 0, 0, 0, 0, 0}, 2},
        {"SERVER S USE_AT2 * * *", {1, 1, 1, 1, 1, 1, 1}, 0},
        {"SERVER S USE_AT2 2-5 * *", {0, 0, 1, 0, 0, 0, 0}, 0},
        {"SERVER S USE_AT2 4,6 1 *", {0, 0, 0, 0, 1, 0, 0}, 0},
    };
    for (const Case& k : cases) {
        Captured c;
        const std::string out = parse(c, std::string(k.text) + "\n");
        EXPECT_EQ(c.rs.servers.at(0).weekdays, k.days) << k.text << out;
        EXPECT_EQ(c.rs.exitCode, k.exitCode) << k.text << out;
    }
}

// Checks the complete output of each faulty profile, including the continuation lines that start
// with a tab.
TEST_F(ClassicParts, ProfileChecksAndErrors) {
    struct Case {
        const char* text;
        const char* output;
        int exitCode;
    };
    // The exit code is listed beside the text because the severity letter does not settle it: the
    // warning for REDOLOG_COPIES 0 gives 1, while the warnings about relative file names leave 0.
    // Where a value is missing, the message names the token and line the reader had reached, which
    // can be the line after the faulty statement.
    const Case cases[] = {
        {"MULTIPLEXING 12\n",
         "ZUQ2011I: Please set MULTIPLEX to a number between 1 and 8.\n\t  Now it is set to 8.\n", 0},
        {"REDOLOG_COPIES 0\n",
         "ZUQ2020W: Please set REDOLOG_COPIES to a number between 1 and 9.\n\t  Now it is set to 1.\n", 1},
        {"BACKUPIDPREFIX ABC\n", "ZUQ0111E: BACKUPIDPREFIX must be 6 characters !\n", 2},
        {"MAX_ARCH_SESSIONS\nMAX_SESSIONS 2\n",
         "ZUQ0001E: Unknown profile parameter:  at line 2.\n\t  line: 'MAX_SESSIONS 2'.\n"
         "ZUQ0001E: Unknown profile parameter: 2 at line 2.\n\t  line: 'MAX_SESSIONS 2'.\n",
         2},
        {"MAX_SESSIONS\n", "", 0},
        {"MAX_SESSIONS 2\nDEBUG\n", "ZUQ0001E: Unknown profile parameter: 2 at line 2.\n\t  line: 'DEBUG'.\n",
         2},
        {"ALL MAX_SESSIONS 4\n", "ZUQ0001E: Unknown profile parameter:  at line 1.\n\t  line: ''.\n", 2},
        {"MAX_SESSIONS 4 END MAX_SESSIONS 7 DEBUG\n", "", 0},
        {"CONFIG_FILE rel.zuq\n", "ZUQ1116W: The configfilename 'rel.zuq' should be absolut !\n", 0},
        {"CONFIG_FILE ./rel.zuq\n", "ZUQ1116W: The configfilename './rel.zuq' should be absolut !\n", 0},
        {"WLX_SCRIPT x\n", "ZUQ0119I: The WLX_SCRIPT parameter is only supported in the KR5 environment.\n",
         0},
        {"TRACEFILE /tmp/t%BID.trc\n",
         "ZUQ0098W: You should specify the BACKUPIDPREFIX before the TRACEFILE statement.\n\t  So that the "
         "BACKUPIDPREFIX can be used in the tracefilename.\n",
         0},
        {"SORT_FILE sort.txt\n", "ZUQ1122W: The sortfilename 'sort.txt' should be absolut !\n", 0},
    };
    for (const Case& k : cases) {
        Captured c;
        EXPECT_EQ(parse(c, k.text), k.output) << k.text;
        EXPECT_EQ(c.rs.exitCode, k.exitCode) << k.text;
    }
    {
        // END stops the reading, so the second MAX_SESSIONS on the same line must not replace the
        // 4.
        Captured c;
        parse(c, "MAX_SESSIONS 4 END MAX_SESSIONS 7\n");
        EXPECT_EQ(c.rs.sessions, 4);
    }
    {
        // A MAX_SESSIONS without a number at the end of the profile is silent and leaves one
        // session.
        Captured c;
        parse(c, "MAX_SESSIONS\n");
        EXPECT_EQ(c.rs.sessions, 1);
    }
    {
        // The prefix has to come before TRACEFILE, because %BID is replaced while that statement
        // is read. The id has 16 characters: six of prefix and ten of time.
        Captured c;
        parse(c, "BACKUPIDPREFIX XYZ___ TRACEFILE trace_%BID.trc\n");
        EXPECT_EQ(c.rs.traceFile, "trace_" + c.rs.runBid + ".trc");
        EXPECT_EQ(c.rs.runBid.size(), 16u);
    }
    {
        // After a comment on the last line the rest of that line is read as tokens.
        Captured c;
        // The missing line end after the comment matters here: the 9 then overrides the 1 of the
        // first line.
        parse(c, "MAX_SESSIONS 1\n#MAX_SESSIONS 9");
        EXPECT_EQ(c.rs.sessions, 9);
    }
}

// Path tokens: a leading "!", "$", "%" or "&" is skipped; inside a token those characters stay.
TEST_F(ClassicParts, PathTokensSkipTheirLeadingSpecialCharacters) {
    // In "%BID.trc" the percent sign is the leading character and is skipped, so what remains is
    // the plain name BID.trc and no backup id is put in. "%/t/x.trc" turns into an absolute name
    // the same way and therefore causes no warning.
    const struct {
        const char* value;
        const char* traceFile;
    } cases[] = {
        {"%BID.trc", "BID.trc"},    {"$HOME/x.trc", "HOME/x.trc"},
        {"&!x/y.trc", "x/y.trc"},   {"a%b$c&d!e.trc", "a%b$c&d!e.trc"},
        {"/t/%x.trc", "/t/%x.trc"}, {"%/t/x.trc", "/t/x.trc"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.value);
        Captured c;
        // The second statement proves that skipping a character does not disturb the reading of
        // the next line.
        const std::string out = parse(c, std::string("TRACEFILE ") + k.value + "\nMAX_SESSIONS 2\n");
        // Only the warning of a relative name.
        EXPECT_EQ(out, k.traceFile[0] == '/' ? ""
                                             : "ZUQ1117W: The tracefilename '" + std::string(k.traceFile) +
                                                   "' should be absolut !\n");
        EXPECT_EQ(c.rs.traceFile, k.traceFile);
        EXPECT_EQ(c.rs.sessions, 2);
        EXPECT_EQ(c.rs.exitCode, 0);
    }
}

TEST_F(ClassicParts, LongMessagesCutInTheirBuffer) {
    Captured c;
    // Longer than the 1018 characters that fit, so the cut must fall inside the word itself.
    const std::string word(1500, 'w');
    const std::string out = parse(c, word + "\n");
    // "ZUQ0001E: " leaves 2038 characters; the text stays below half of them.
    EXPECT_EQ(out.size(), 10u + 1018u) << out.substr(0, 80);
    // rfind with start position 0 matches only at the very beginning, which makes it a prefix
    // test. The same form is used further down.
    EXPECT_EQ(out.rfind("ZUQ0001E: Unknown profile parameter: www", 0), 0u);
}

TEST_F(ClassicParts, FrontendArguments) {
    {
        // A second FRONTEND statement replaces the program but adds to the arguments, so x and y
        // of the first statement stay in front of z.
        Captured c;
        parse(c, "FRONTEND /bin/a x y\nFRONTEND /bin/b z\n");
        EXPECT_EQ(c.rs.frontend.program, "/bin/b");
        EXPECT_EQ(c.rs.frontend.arguments, (std::vector<std::string>{"x", "y", "z"}));
    }
    {
        Captured c;
        std::string text = "BACKEND /bin/b";
        // Sixteen arguments, one more than the list holds. The first fifteen are stored and a16 is
        // then read as a keyword, which makes it an unknown parameter and sets exit code 2.
        for (int i = 1; i <= 16; ++i) text += " a" + std::to_string(i);
        const std::string out = parse(c, text + "\n");
        EXPECT_EQ(c.rs.backend.arguments.size(), 15u);
        EXPECT_EQ(c.rs.backend.arguments.back(), "a15");
        EXPECT_EQ(out.rfind("ZUQ0001E: Unknown profile parameter: a16 at line ", 0), 0u) << out;
        EXPECT_EQ(c.rs.exitCode, 2);
    }
}

TEST_F(ClassicParts, MissingProfile) {
    Captured c;
    // Called directly instead of through parse, because here the return value counts and no
    // profile may be written.
    EXPECT_EQ(openUtlProfile(c.rs, (dir_ / "none.utl").string()), 1);
    EXPECT_EQ(c.text(),
              "ZUQ0002E: Profile not found or permission denied: '" + (dir_ / "none.utl").string() + "'.\n");
}

// Servers that passed the storage checks.
ServConf usable(const std::string& name, int sessions, std::vector<std::string> archive = {"ARCH"}) {
    ServConf s;
    s.name = name;
    s.sessions = static_cast<int16_t>(sessions);
    s.available = 1;
    s.ok = 1;
    MngmClass b;
    b.name = "BACK";
    b.available = b.second = 1;
    s.backup.push_back(b);
    s.availableBackup = s.configuredBackup = 1;
    for (const std::string& a : archive) {
        MngmClass mc;
        mc.name = a;
        mc.available = mc.second = 1;
        s.archive.push_back(mc);
    }
    // Both counts must equal the length of the archive list, as they would if every configured
    // class had been found.
    s.availableArchive = s.configuredArchive = static_cast<int32_t>(archive.size());
    return s;
}

// Covers how checkSessions hands the wanted sessions to the servers, how it picks between high
// availability and high performance, and how it numbers the archive classes for redo-log copies.
TEST_F(ClassicParts, CheckSessionsSpreadsAndNumbers) {
    {
        Captured c;
        // Five sessions over servers of two each are filled in list order: 2, 2 and the remaining
        // 1. No single server could hold all five, so this is not high availability.
        c.rs.sessions = 5;
        c.rs.servers = {usable("S1", 2), usable("S2", 2), usable("S3", 2)};
        EXPECT_EQ(checkSessions(c.rs), 0) << c.text();
        EXPECT_EQ(c.rs.servers[0].usedSessions, 2);
        EXPECT_EQ(c.rs.servers[1].usedSessions, 2);
        EXPECT_EQ(c.rs.servers[2].usedSessions, 1);
        EXPECT_EQ(c.rs.highAvailability, 0);
    }
    {
        // High availability: the first server holds all sessions; its classes are numbered in order.
        Captured c;
        // Both sessions fit into S1 alone, which is what turns high availability on.
        c.rs.sessions = 2;
        c.rs.servers = {usable("S1", 2, {"A1", "A2"}), usable("S2", 2, {"B1"})};
        EXPECT_EQ(checkSessions(c.rs), 0);
        EXPECT_EQ(c.rs.highAvailability, 1);
        EXPECT_EQ(c.rs.servers[0].archive[0].copyNumber, 1);
        EXPECT_EQ(c.rs.servers[0].archive[1].copyNumber, 2);
        EXPECT_EQ(c.rs.servers[1].archive[0].copyNumber, 0);  // S2 gets no session of this backup
    }
    {
        // High performance: round robin over the used servers.
        Captured c;
        // Four sessions need both servers. The numbers go across the servers first and then down
        // the class lists: A1 is 1, B1 is 2, A2 is 3, B2 is 4.
        c.rs.sessions = 4;
        c.rs.servers = {usable("S1", 2, {"A1", "A2"}), usable("S2", 2, {"B1", "B2"})};
        EXPECT_EQ(checkSessions(c.rs), 0);
        EXPECT_EQ(c.rs.highAvailability, 0);
        EXPECT_EQ(c.rs.servers[0].archive[0].copyNumber, 1);
        EXPECT_EQ(c.rs.servers[1].archive[0].copyNumber, 2);
        EXPECT_EQ(c.rs.servers[0].archive[1].copyNumber, 3);
        EXPECT_EQ(c.rs.servers[1].archive[1].copyNumber, 4);
    }
    {
        Captured c;
        // Seven sessions against 2 + 2: the check fails with 2, and the message carries both
        // figures.
        c.rs.sessions = 7;
        c.rs.servers = {usable("S1", 2), usable("S2", 2)};
        EXPECT_EQ(checkSessions(c.rs), 2);
        EXPECT_EQ(c.text(), "ZUQ0016E: Not enough sessions available (7 required and 4 available).\n");
    }
    {
        Captured c;
        c.rs.servers = {usable("S1", 2)};
        // The limit for backup sessions is the only setting changed here. Just the message number
        // is compared, so the wording may change without breaking the test.
        c.rs.backSessions = 1;
        EXPECT_EQ(checkSessions(c.rs), 2);
        EXPECT_EQ(c.text().substr(0, 10), "ZUQ2046E: ");
    }
    {
        Captured c;
        // Two faults at once, no sessions wanted and no server available. Both must be reported,
        // so the check may not stop at the first one; the output is searched because neither
        // message has to stand first.
        c.rs.sessions = 0;
        c.rs.servers = {usable("S1", 2)};
        c.rs.servers[0].available = 0;
        EXPECT_EQ(checkSessions(c.rs), 2);
        const std::string out = c.text();
        EXPECT_NE(out.find("ZUQ0015E"), std::string::npos);
        EXPECT_NE(out.find("ZUQ0017E: There are no Vorquay-Servers available.\n"), std::string::npos);
    }
    {
        // BRARCHIVE backup with more redo-log copies than the first server has classes.
        Captured c;
        c.rs.sessions = 1;
        c.rs.caller = kBrarchive;
        c.rs.redologCopies = 2;
        c.rs.servers = {usable("S1", 2)};
        EXPECT_EQ(checkSessions(c.rs), 2);
        EXPECT_EQ(c.text().substr(0, 10), "ZUQ0112E: ");
        EXPECT_EQ(c.rs.exitCode, 2);
    }
}

TEST_F(ClassicParts, ServerChoiceAndRelease) {
    {
        Captured c;
        c.rs.sessions = 2;
        c.rs.function = kBackup;
        c.rs.servers = {usable("S1", 2), usable("S2", 2)};
        // The second class is a copy of the first, so it carries the same availability flags, and
        // only the name is changed.
        c.rs.servers[0].backup.push_back(c.rs.servers[0].backup[0]);
        c.rs.servers[0].backup[1].name = "BACK2";
        // This must come before any choice: getVornMgmt draws on the sessions that checkSessions
        // has given to each server. Two sessions fit into S1, so S2 gets none.
        ASSERT_EQ(checkSessions(c.rs), 0);
        ServConf chosen;
        std::string mgmt;
        ASSERT_EQ(getVornMgmt(c.rs, chosen, mgmt, 0), 0);
        EXPECT_EQ(chosen.name, "S1");
        EXPECT_EQ(mgmt, "BACK");
        ASSERT_EQ(getVornMgmt(c.rs, chosen, mgmt, 0), 0);
        EXPECT_EQ(mgmt, "BACK2");                           // the first pass skips classes in use
        EXPECT_EQ(getVornMgmt(c.rs, chosen, mgmt, 0), -1);  // S1's sessions are used up, S2 has none
        // Releasing takes the same server and class names that the choice returned, and makes one
        // session of S1 free again.
        ASSERT_EQ(relServer(c.rs, "S1", "BACK2"), 0);
        ASSERT_EQ(getVornMgmt(c.rs, chosen, mgmt, 0), 0);
        EXPECT_EQ(mgmt, "BACK2");  // the released pair first
        // A server name that is not in the list is refused with -1.
        EXPECT_EQ(relServer(c.rs, "S9", "BACK"), -1);
    }
    {
        // High availability: the first server has no class of that copy number, a later one has.
        Captured c;
        c.rs.caller = kBrarchive;
        c.rs.redologCopies = 2;
        c.rs.sessions = 1;
        c.rs.function = kBackup;
        c.rs.servers = {usable("S1", 2, {"A1"}), usable("S2", 2, {"B1", "B2"})};
        // The result is not asserted, as only the high availability flag is needed from this call.
        // The copy numbers are then set by hand to build the situation under test.
        checkSessions(c.rs);
        ASSERT_EQ(c.rs.highAvailability, 1);
        c.rs.servers[0].archive[0].copyNumber = 1;
        c.rs.servers[1].archive[1].copyNumber = 2;
        ServConf chosen;
        std::string mgmt;
        // Copy 2 belongs to class B2 on S2, yet the call must fail and report it, not move on to
        // the second server.
        EXPECT_EQ(getVornMgmt(c.rs, chosen, mgmt, 2), -1);
        EXPECT_NE(c.text().find("No management class found"), std::string::npos);
    }
}

TEST_F(ClassicParts, BackupIdsAndTexts) {
    // The ids are made from local time, so the zone is fixed to UTC for the test; otherwise the
    // expected digits would depend on the machine.
    kvztest::ScopedUtc utc;
    const time_t when = kvztest::utcSeconds(2002, 12, 31, 23, 59, 58);
    int second = 0;
    // After the six-character prefix come two characters for the year, then month, day, hour and
    // minute. The year 2002 is written "9C" and 1999, below, "99". The seconds do not fit into the
    // id and are returned through the pointer.
    EXPECT_EQ(makeBid("SAP___", when, &second), "SAP___9C12312359");
    EXPECT_EQ(second, 58);
    EXPECT_EQ(makeLongBid("SAP___", when), "SAP___200212312359");
    // A prefix shorter than six characters is filled up with blanks, which keeps the time part at
    // a fixed position. The pointer for the seconds may be left out.
    EXPECT_EQ(makeBid("AB", kvztest::utcSeconds(1999, 1, 2, 3, 4, 5)), "AB    9901020304");
    // Shortening drops the first two digits of the year, so 2002 becomes "02" and not the "9C"
    // that makeBid writes. The two kinds of id are therefore not equal for the same moment.
    EXPECT_EQ(shortBid("SAP___200212312359"),
              "SAP___02"
              "12312359");

    const std::string d0 = makeObjectDesc("SAP___9C12312359", "SRV1", "MC1", 7, 0, 1, 58, false);
    // After the "#" come the seconds in two digits (58), the object number in four (0007) and,
    // after a blank, the version in four (0001). Copy number 0 writes no ".COPY" part.
    EXPECT_EQ(d0, "SAP___9C12312359_SRV1@MC1#580007 0001");
    EXPECT_EQ(d0.find(".COPY"), std::string::npos);
    EXPECT_EQ(descCopyNumber(d0), 0);
    // With the last argument true, 5000 is added to the object number: 7 becomes 5007, and with
    // second 1 in front the field reads 015007.
    const std::string d2 = makeObjectDesc("SAP___9C12312359", "SRV1", "MC1", 7, 2, 3, 1, true);
    EXPECT_EQ(d2, "SAP___9C12312359_SRV1@MC1#015007 2.COPY 0003");
    EXPECT_EQ(descCopyNumber(d2), 2);
    // value_or turns a missing part into "-", so a failed lookup shows up as a readable mismatch
    // instead of an exception.
    EXPECT_EQ(descServer(d2).value_or("-"), "SRV1");
    EXPECT_EQ(descMgmtClass(d2).value_or("-"), "MC1");
    // Seconds and object number are read back as one number, so 015007 gives 15007 and not 7.
    EXPECT_EQ(descObjectNumber(d2), 15007);
    EXPECT_EQ(descVersion(d2), 3);
    // There is no server part behind the underscore, so the result is empty rather than a guess.
    EXPECT_FALSE(descServer("SAP___9C12312359_nothing").has_value());

    EXPECT_EQ(sizeText(9999), "9999 Bytes");
    // Values below 10000 stay in bytes; from there on the units are powers of 1024 with three
    // decimals: 10000 / 1024 = 9.766.
    EXPECT_EQ(sizeText(10000), "9.766 KB");
    EXPECT_EQ(sizeText(20000000), "19.073 MB");
    EXPECT_EQ(sizeText(3221225472.0), "3.000 GB");
    // Leading units that are zero are left out, but every unit after the first one shown is
    // written even when it is zero, as 3600 and two full days show.
    EXPECT_EQ(elapsedText(86400 + 3600 + 61), "01 day 01 h 01 min 01 sec");
    EXPECT_EQ(elapsedText(3600), "01 h 00 min 00 sec");
    EXPECT_EQ(elapsedText(59), "59 sec");
    EXPECT_EQ(elapsedText(2 * 86400), "02 days 00 h 00 min 00 sec");
    // This form has no days, so the hours run past 24: 90061 = 25 * 3600 + 61.
    EXPECT_EQ(hmsText(90061), "25 h 01 min 01 sec");
    EXPECT_EQ(baseName("/a/b/initSID.utl", ".utl"), "initSID");
    EXPECT_EQ(dirName("/a/b/initSID.utl"), "/a/b");
    EXPECT_EQ(makeAbsolutePath("/x"), "/x");
    EXPECT_EQ(makeAbsolutePath("rel"), std::filesystem::current_path().string() + "/rel");
}

TEST_F(ClassicParts, MessagesTraceAndSocketTexts) {
    // The errno value is first turned into the engine's own socket error number, and the text is
    // looked up by that number, never by errno itself.
    EXPECT_EQ(socketErrorText(socketErrorNumber(ECONNRESET)),
              "The virtual circuit was reset by the remote side.");
    EXPECT_EQ(socketErrorText(socketErrorNumber(EPIPE)), "The socket has been shut down.");
    EXPECT_EQ(socketErrorText(11001), "Authoritative Answer Host not found.");
    EXPECT_EQ(socketErrorText(10061), "Windows Socket error.");
    Captured c;
    EXPECT_EQ(vornMessageSeverity(c.rs, "QPT0137E wrong"), 'E');
    EXPECT_EQ(vornMessageSeverity(c.rs, "QPT0137W wrong"), 'W');
    // Text that is too short for a severity letter counts as an error, and so does an unknown
    // letter such as X, so no bad answer passes as harmless.
    EXPECT_EQ(vornMessageSeverity(c.rs, "QPT01"), 'E');
    EXPECT_EQ(vornMessageSeverity(c.rs, "QPT0137X x"), 'E');
    // "ZUQ0018E: " takes ten characters and the quote one more, so the client's id starts at index
    // 11. Letters without the digits behind them do not count as an id.
    EXPECT_EQ(findClientMsgid("ZUQ0018E: 'QPT0137E Authentication'"), 11u);
    EXPECT_EQ(findClientMsgid("ZUQ0018E: QPTxx"), std::string::npos);

    // Trace entries by level; the line end of the text is not quoted.
    const std::string trace = (dir_ / "t.trc").string();
    // With trace level 201 an entry of level 11 is written and one of level 351 is dropped.
    c.rs.traceFlags = 201;
    c.rs.traceFile = trace;
    traceOpen(c.rs);
    CLASSIC_TRACE(c.rs, 11, "agent text %d\n", 5);
    CLASSIC_TRACE(c.rs, 351, "not written");
    // The unknown letter X adds an error entry of its own to the trace and the text is still
    // written. Together with the agent text that makes the three entries expected below.
    logEvent(c.rs, 1, 'X', "odd letter\n", kToTrace | kToOutput);
    std::fclose(c.rs.trace);
    // The trace stream has just been closed, so the pointer is moved to a valid stream before
    // anything else can write to it.
    c.rs.trace = stderr;
    const std::vector<std::string> lines = kvztest::lines(trace);
    std::vector<std::string> entries;
    // Keeps only lines that begin with a time stamp, which drops the banner and continuation
    // lines. The length test comes first, because the characters at 2 and 8 and the cut at 13 need
    // it.
    for (const std::string& l : lines)
        if (l.size() > 13 && l[2] == ':' && l[8] == '.')
            entries.push_back(l.substr(13));  // after "hh:mm:ss.mmm "
    ASSERT_EQ(entries.size(), 3u) << trace;
    EXPECT_TRUE(entries[0].rfind("[00] (011) parts-test.cpp[", 0) == 0) << entries[0];
    EXPECT_NE(entries[0].find("]: \"agent text 5\""), std::string::npos) << entries[0];
    EXPECT_NE(entries[1].find("ZUQ9000E: System error 'log: Unknown event severity code"), std::string::npos);
    EXPECT_NE(entries[2].find("\"odd letter\""), std::string::npos);
    // The engine's complaint about the letter goes to the trace only; the output holds just the
    // text.
    EXPECT_EQ(c.text(), "odd letter\n");
    bool banner = false;
    for (const std::string& l : lines)
        banner = banner || l.rfind("Trace with level 201 started at: ", 0) == 0;
    EXPECT_TRUE(banner) << kvztest::lines(trace).size();
}

// Every message and trace entry names a file by its own bytes: no two names of the table alike.
TEST_F(ClassicParts, MessagesAndTraceShowEveryNameAsItsBytes) {
    Captured c;
    const std::string trace = (dir_ / "names.trc").string();
    // The level must be at least that of the CLASSIC_TRACE call below, or the trace would lack the
    // third kind of entry.
    c.rs.traceFlags = 11;
    c.rs.traceFile = trace;
    traceOpen(c.rs);
    for (const std::string& name : kvztest::kNameBytes) {
        // Each name goes through three ways of formatting: a message to output and trace, a
        // message to output only, and a plain trace entry.
        logMessage(c.rs, zuq_classic::ZUQ0031E, kToOutput | kToTrace, name);
        outMessage(c.rs, zuq_classic::ZUQ0030I, "12:00:00", 1, 2, name, "1 KB", "S1");
        CLASSIC_TRACE(c.rs, 11, "file '%s'", name);
    }
    std::fclose(c.rs.trace);
    c.rs.trace = stderr;
    const std::string out = c.text();
    const std::string traced = read(trace);
    for (const std::string& name : kvztest::kNameBytes) {
        SCOPED_TRACE(name);
        const std::string missing = "ZUQ0031E: Object not found or not accessible: '" + name + "'.\n";
        // A count of exactly one is demanded, not just a match: if two names came out alike, one
        // would be found twice and the other not at all.
        EXPECT_EQ(kvztest::occurrences(out, missing), 1u) << out;
        EXPECT_EQ(kvztest::occurrences(out, " in process: " + name + " Size: 1 KB. Vorquay server: S1.\n"),
                  1u);
        EXPECT_EQ(kvztest::occurrences(traced, "accessible: '" + name + "'.\""), 1u) << traced;
        EXPECT_EQ(kvztest::occurrences(traced, "]: \"file '" + name + "'\"\n"), 1u) << traced;
    }
}

// Configuration files by the layout tables, with the engine's header text (which readers ignore).
constexpr const char* kEngineHeaderText = "Informations for Kavzen for SAP, do not change or delete. \n\n";
// Builds the 119-byte header by hand, so that the reader is checked against fixed offsets and not
// against the engine's own writer. The text fills up to byte 81, then come the number 4711, the
// layout at 85 and a block of letters at 89. Version and count follow at 107 and 111, or at 99 and
// 103 in the old form, whose letter block is ten bytes instead of eighteen.
std::string header(int32_t layout, int32_t version, int32_t count, bool old = false) {
    std::string h(119, '\0');
    const std::string text = kEngineHeaderText;
    h.replace(0, text.size(), text);
    kvz::bytes::putLE32(h.data() + 81, 4711);
    kvz::bytes::putLE32(h.data() + 85, static_cast<uint32_t>(layout));
    // Distinct letters instead of zeros, so that a test can see whether this block survives
    // reading and writing and at which length.
    for (int i = 0; i < (old ? 10 : 18); ++i) h[89 + i] = static_cast<char>('a' + i);
    kvz::bytes::putLE32(h.data() + (old ? 99 : 107), static_cast<uint32_t>(version));
    kvz::bytes::putLE32(h.data() + (old ? 103 : 111), static_cast<uint32_t>(count));
    return h;
}
// One server record: time at 0, name at 4, then the scrambled password at 37 of 70 bytes (old) or
// at 69 of 134 (new). The new name field has 65 bytes, enough for 64 characters and a closing
// zero. The buffer starts zeroed, so short names and passwords are ended and padded.
std::string record(bool old, uint32_t time, const std::string& name, const std::string& password) {
    const std::string stored = kvz::scramblePassword(password, kvz::scrambleKey());
    std::string r(old ? 70 : 134, '\0');
    kvz::bytes::putLE32(r.data(), time);
    r.replace(4, name.size(), name);
    r.replace(old ? 37 : 69, stored.size(), stored);
    return r;
}

class ClassicConfigFile : public ClassicParts {
  protected:
    // A run with servers S1 and S2 and the configuration file `bytes`.
    int readWith(Captured& c, const std::string& bytes, const std::string& commandPassword = "") {
        c.rs.profile = (dir_ / "initSID.utl").string();
        c.rs.configFile = write("initSID.zuq", bytes);
        c.rs.commandPassword = commandPassword;
        newServConf(c.rs, "S1");
        newServConf(c.rs, "S2");
        return readConfigFile(c.rs, keep_);
    }
    // Filled by the read and handed to writeConfigFile, so a test must read before it writes.
    // Loops reuse it, each round reading again first.
    ConfigKeep keep_;
};

TEST_F(ClassicConfigFile, LayoutsReadAndWrittenAs2300) {
    struct Case {
        const char* name;
        std::string bytes;
        // Whether a password from the command line replaces the stored one; for layout 2104 the
        // stored password is expected to win.
        bool commandWins;
    };
    // 2110 is the mixed case: the new header with the old 70-byte records.
    const Case cases[] = {
        {"2104", header(2104, 5, 2, true) + record(true, 1, "S1", "pw-one") + record(true, 2, "S2", "pw-two"),
         false},
        {"2110", header(2110, 5, 2) + record(true, 1, "S1", "pw-one") + record(true, 2, "S2", "pw-two"),
         true},
        {"2300", header(2300, 5, 2) + record(false, 1, "S1", "pw-one") + record(false, 2, "S2", "pw-two"),
         true},
    };
    for (const Case& k : cases) {
        for (const std::string pa : {"", "cmd-pw"}) {
            Captured c;
            ASSERT_EQ(readWith(c, k.bytes, pa), 0) << k.name << c.text();
            const bool command = !pa.empty() && k.commandWins;
            EXPECT_EQ(c.rs.servers[0].password, command ? pa : "pw-one") << k.name << pa;
            EXPECT_EQ(c.rs.servers[1].password, command ? pa : "pw-two") << k.name << pa;
            EXPECT_EQ(c.rs.versionCounter, 5);
            EXPECT_EQ(c.rs.currentVersion, 0);
            // Writing is checked only without a command password, so the expected records hold the
            // passwords that were in the file.
            if (!pa.empty()) continue;
            ASSERT_EQ(writeConfigFile(c.rs, keep_), 0);
            std::string expected = header(2300, 5, 2, false);
            // The old header supplies only ten letters, bytes 89 to 98, so the eight further bytes
            // of the wider block are zero in the written file.
            if (std::string(k.name) == "2104") std::fill(expected.begin() + 99, expected.begin() + 107, '\0');
            const bool timed = std::string(k.name) == "2300";  // older records hold no time
            expected +=
                record(false, timed ? 1 : 0, "S1", "pw-one") + record(false, timed ? 2 : 0, "S2", "pw-two");
            EXPECT_EQ(read(c.rs.configFile), expected) << k.name;
        }
    }
}

// Each writer puts its own text in front of the magic, zero-filled to byte 81.
TEST_F(ClassicConfigFile, HeaderTextsOfTheEngineAndTheService) {
    Captured c;
    // An empty but valid file is read first, since the writer needs what the read leaves in keep_.
    ASSERT_EQ(readWith(c, header(2300, 0, 0)), 0);
    ASSERT_EQ(writeConfigFile(c.rs, keep_), 0);
    std::string service;
    ASSERT_TRUE(kvz::encodeZuq(kvz::ZuqContents{}, service));
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {read(c.rs.configFile), "Informations for Kavzen for SAP, do not change or delete. \n\n"},
        {service, "Informations for Kavzen for SAP R/3, do not change or delete.\n\n"},
    };
    for (const auto& k : cases) {
        ASSERT_GE(k.bytes.size(), 119u);
        EXPECT_EQ(k.bytes.substr(0, 81), k.text + std::string(81 - k.text.size(), '\0'));
        EXPECT_EQ(kvz::bytes::getLE32(k.bytes.data() + 81), 4711u);
        EXPECT_EQ(kvz::bytes::getLE32(k.bytes.data() + 85), 2300u);
    }
}

TEST_F(ClassicConfigFile, RecordsOfOtherServersKept) {
    Captured c;
    // The foreign record comes first in the file and has time 9; S2 has no record yet.
    const std::string bytes =
        header(2300, 0, 2) + record(false, 9, "OTHER", "svc-pw") + record(false, 0, "S1", "pw-one");
    ASSERT_EQ(readWith(c, bytes), 0);
    c.rs.servers[1].password = "new-two";
    ASSERT_EQ(writeConfigFile(c.rs, keep_), 0);
    // The run's own servers are written first in their order, then the foreign records unchanged,
    // time included. The count rises from 2 to 3 because S2 is added.
    const std::string expected = header(2300, 0, 3) + record(false, 0, "S1", "pw-one") +
                                 record(false, 0, "S2", "new-two") + record(false, 9, "OTHER", "svc-pw");
    EXPECT_EQ(read(c.rs.configFile), expected);
}

TEST_F(ClassicConfigFile, TextModeEmptyAndDamagedFiles) {
    {
        // Written in text mode: every LF of the header text became CR LF.
        std::string bytes = header(2300, 3, 1) + record(false, 0, "S1", "pw-one");
        const size_t lf = bytes.find("\n\n");
        // The two added bytes shift every field behind the text, so fixed offsets alone would miss
        // the number 4711 and all that follows.
        const std::string crlf = bytes.substr(0, lf) + "\r\n\r\n" + bytes.substr(lf + 2);
        Captured c;
        EXPECT_EQ(readWith(c, crlf), 0) << c.text();
        EXPECT_EQ(c.rs.servers[0].password, "pw-one");
    }
    {
        // An empty file has no header: the stored passwords cannot be read, the run goes on.
        Captured c;
        // The read reports 2 and leaves the passwords empty, while the version number is still
        // set, to 1.
        EXPECT_EQ(readWith(c, ""), 2);
        const std::string name = c.rs.configFile;
        EXPECT_EQ(c.text(), "ZUQ0052W: There is something wrong with your CONFIG_FILE '" + name +
                                "'.\nZUQ0007E: Cannot read config file: '" + name + "'.\n");
        EXPECT_EQ(c.rs.servers[0].password, "");
        EXPECT_EQ(c.rs.currentVersion, 1);
    }
    {
        Captured c;
        // The header promises a hundred million records and none follow. The count must be refused
        // against the real size of the file, with the same two messages as for an empty file.
        EXPECT_EQ(readWith(c, header(2300, 3, 100000000)), 2);
        EXPECT_EQ(c.rs.servers[0].password, "");
        const std::string name = c.rs.configFile;
        EXPECT_EQ(c.text(), "ZUQ0052W: There is something wrong with your CONFIG_FILE '" + name +
                                "'.\nZUQ0007E: Cannot read config file: '" + name + "'.\n");
    }
    {
        Captured c;
        // 3100 is no known layout, so the records are not interpreted.
        EXPECT_EQ(readWith(c, header(3100, 3, 0)), 2);
        EXPECT_NE(c.text().find("ZUQ0066E: Unknown configfile version 3100 !!!.\n"), std::string::npos);
    }
}

TEST_F(ClassicConfigFile, VersionCounterWithVersioning) {
    // The second round reads the file the first one wrote, so the counter goes from 0 to 1 and
    // then to 2. Each round uses a new run state, which proves that the number travels through the
    // file.
    for (int run = 1; run <= 2; ++run) {
        Captured c;
        c.rs.versioning = 1;
        c.rs.versionsToKeep = 3;
        c.rs.deleteOldVersions = 1;
        const std::string bytes = run == 1 ? header(2300, 0, 0) : read((dir_ / "initSID.zuq").string());
        ASSERT_EQ(readWith(c, bytes), 0);
        EXPECT_EQ(c.rs.currentVersion, run);
        ASSERT_EQ(writeConfigFile(c.rs, keep_), 0);
    }
}

TEST_F(ClassicConfigFile, NameBesideTheProfile) {
    EXPECT_EQ(defaultConfigName("/etc/kvz/initSID.utl"), "/etc/kvz/initSID.zuq");
    Captured c;
    c.rs.profile = (dir_ / "initSID.utl").string();
    // No configuration file is named, so the name is derived from the profile by swapping the
    // extension. That file does not exist, hence the result 2 and the derived name in the message.
    EXPECT_EQ(openConfigFile(c.rs, keep_), 2);
    EXPECT_EQ(c.text(), "ZUQ0011E: Cannot open config file: '" + (dir_ / "initSID.zuq").string() + "'.\n");
}

TEST_F(ClassicConfigFile, DirectoryAsConfigFileFallsBackToTheProfilesName) {
    Captured c;
    c.rs.profile = (dir_ / "initSID.utl").string();
    c.rs.configFile = dir_.string();
    // The fallback file must exist beforehand, or the open would fail after the two warnings.
    write("initSID.zuq", header(2300, 0, 0));
    EXPECT_EQ(openConfigFile(c.rs, keep_), 0);
    // The setting itself is changed, so later reads and writes use the file and not the directory.
    EXPECT_EQ(c.rs.configFile, (dir_ / "initSID.zuq").string());
    EXPECT_EQ(c.text(), "ZUQ0050W: You have specified a directory as CONFIG_FILE (" + dir_.string() +
                            ").\nZUQ0051W: Setting CONFIG_FILE to '" + c.rs.configFile +
                            "'.\n\t  Please change it in your init<SID>.utl file.\n");
}

// The trap's time stamp counts whole seconds since the run started.
TEST_F(ClassicParts, TrapTimeStampInSeconds) {
    kvztest::TrapReceiver receiver;
    ::setenv("ZOLT_TRAP_PORT", std::to_string(receiver.port()).c_str(), 1);
    kvz::FastClock clock;
    // The test clock has to be in force before the start time is taken below; otherwise start and
    // trap times would come from different clocks.
    kvz::ScopedClock scoped(clock);
    Captured c;
    c.rs.startSeconds = secondsNow();
    // The numeric address is filled in by hand, in network byte order, because checkSnmpHosts is
    // not run here.
    c.rs.snmp = {{"127.0.0.1", "public", 1, htonl(INADDR_LOOPBACK)}};
    // Each trap 999 ms before the next whole second: hundredths would show there.
    const int64_t seconds[] = {0, 2, 125};
    int64_t elapsed = 0;
    for (const int64_t s : seconds) {
        // The clock moves by the difference to the last stop: 999 ms, then 2000 ms, then 123000
        // ms. The traps thus fall at 0.999, 2.999 and 125.999 seconds, and rounding instead of
        // cutting would show 1, 3 and 126.
        clock.advance(std::chrono::milliseconds(s * 1000 + 999 - elapsed));
        elapsed = s * 1000 + 999;
        sendMessageTrap(c.rs, 5, 1, "ZUQ0005I: Start of backint program at: now.\n");
    }
    // Traps arrive over the network, so the test waits for all three before it looks at them.
    const std::vector<std::string> traps = receiver.waitFor(3);
    ::unsetenv("ZOLT_TRAP_PORT");
    ASSERT_EQ(traps.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NE(traps[i].find(" time=" + std::to_string(seconds[i]) + " "), std::string::npos) << traps[i];
}

TEST_F(ClassicParts, TrapDestinationsMerged) {
    Captured c;
    // The first two entries name the same machine and community in two ways and must become one;
    // the third differs in its community and stays.
    c.rs.snmp = {{"127.0.0.1", "public", 3, 0}, {"localhost", "public", 1, 0}, {"127.0.0.1", "other", 2, 0}};
    EXPECT_EQ(checkSnmpHosts(c.rs), 0);
    ASSERT_EQ(c.rs.snmp.size(), 2u);
    // The merged entry keeps the lower of the two levels, 3 and 1.
    EXPECT_EQ(c.rs.snmp[0].level, 1);
    EXPECT_EQ(c.rs.snmp[1].community, "other");
    const std::string out = c.text();
    EXPECT_NE(out.find("ZUQ2023W: Duplicate SNMP Host entry found 'localhost'."), std::string::npos);
}

}  // namespace
