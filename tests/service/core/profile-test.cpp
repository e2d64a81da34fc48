/*
 * Parses profile texts and checks the parameters, messages and return codes that come out. The
 * text is written to a file in a temporary directory and its path handed to Para::readProfile;
 * messages reach the fixture through the job's messageSink, and ids() reduces them to identifiers
 * for comparison. One large table covers single statements, with a new Para for each case. The
 * later tests look at message texts, unreadable paths, a complete profile with several servers and
 * parses that follow each other. The clock and the time zone are set because backup ids are made
 * from the local time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "framework/log/message-catalog.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/para.h"
#include "service/core/profile-parse.h"
#include "tests/support/fast-clock.h"
#include "tests/support/scoped-utc.h"
#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;
using kestel::Para;
using kestel::ParaMessage;
using kestel::Parameter;

namespace {

std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute, int second) {
    return std::chrono::system_clock::from_time_t(
        kvztest::utcSeconds(year, month, day, hour, minute, second));
}

std::string n(const std::u16string& s) {
    return kvz::narrow(s);
}

class ProfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kvztest::makeTempDir("kvz-profile");
        ASSERT_FALSE(dir_.empty());
        // Backup ids made under this clock end in 02250859: month, day, hour and minute. The
        // seconds do not take part.
        clock_.setWall(utc(2002, 2, 25, 8, 59, 7));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Reads `text` as a profile; the messages land in messages_.
    int32_t read(Para& para, const std::string& text) {
        const fs::path path = dir_ / "initSID.utl";
        // Binary mode keeps CR, NUL and other raw bytes as given. The stream is a temporary, so
        // the file is flushed and closed before the parse begins.
        std::ofstream(path, std::ios::binary) << text;
        // Messages are appended, so a test that parses twice has to clear messages_ in between.
        para.messageSink = [this](const ParaMessage& m) { messages_.push_back(m); };
        // readProfile runs under parserLock here, taken only after the sink is set; the guard
        // lasts until the result has been returned.
        std::lock_guard<std::mutex> guard(kestel::parserLock());
        return para.readProfile(kvz::widen(path.string()));
    }

    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& m : messages_) out.push_back(m.id);
        return out;
    }

    // Local time of the tests is UTC, so backup ids are fixed by the clock alone.
    kvztest::ScopedUtc utc_;
    kvz::FastClock clock_;
    kvz::ScopedClock installed_{clock_};
    fs::path dir_;
    std::vector<ParaMessage> messages_;
};

struct Case {
    const char* name;
    std::string profile;
    std::vector<std::string> messages;  // identifiers in order
    // May be null when a case has only messages to check.
    std::function<void(const Para&)> check;
};

const Parameter& P(const Para& p) {
    return p.parameter;
}

// Names in order of definition, as stored, which is in upper case.
std::vector<std::string> serverNames(const Para& p) {
    std::vector<std::string> out;
    for (const auto& s : P(p).servers) out.push_back(n(s->name));
    return out;
}

}  // namespace

TEST_F(ProfileTest, StatementsTokensAndMessages) {
    const std::vector<std::string> syntax = {"ZUQ1000E", "ZUQ1001E"};
    // Rules that the cases below settle together: a number needs a blank before it, since "RETRY5"
    // is a word; a single bad statement can give several errors, one for each token left over; and
    // a statement may begin anywhere on a line. The case with raw bytes passes its length, 13,
    // because the text holds a NUL.
    const std::vector<Case> cases = {
        {"two statements on one line",
         "RETRY 5 TCPWAIT 2\n",
         {},
         [](const Para& p) {
             EXPECT_EQ(P(p).retry, 5);
             EXPECT_EQ(P(p).tcpwait, 2);
         }},
        {"bare keyword at a line end",
         "RETRY\nTCPWAIT 2\n",
         {},
         [](const Para& p) {
             // TCPWAIT begins a new statement, so RETRY is left without a value and gets 3, the
             // same as in an empty profile.
             EXPECT_EQ(P(p).retry, 3);
             EXPECT_EQ(P(p).tcpwait, 2);
         }},
        {"keywords in any case, later statements win",
         "retry 7\nReTrY 8\n",
         {},
         [](const Para& p) { EXPECT_EQ(P(p).retry, 8); }},
        {"a keyword glued to its number is a word", "RETRY5\n", syntax,
         [](const Para& p) { EXPECT_EQ(P(p).retry, 3); }},
        {"nine digits stand in no statement", "RETRY 123456789\n", syntax, nullptr},
        {"ten digits are a number",
         "RETRY 1234567890\n",
         {},
         [](const Para& p) { EXPECT_EQ(P(p).retry, 1234567890); }},
        {"a number beyond 32 bits clamps",
         "RETRY 99999999999\n",
         {},
         [](const Para& p) { EXPECT_EQ(P(p).retry, INT32_MAX); }},
        {"SESSIONS outside a server block, then its number",
         "SESSIONS 2\n",
         {"ZUQ1000E", "ZUQ1000E", "ZUQ1001E"},
         nullptr},
        {"SESSIONS inside a server block",
         "SERVER srv SESSIONS 2\n",
         {},
         [](const Para& p) { EXPECT_EQ(P(p).servers.at(0)->session_limit, 2); }},
        {"USE_AT2 range without blanks is a digit word",
         "SERVER a USE_AT2 1-5 * 0\n",
         {"ZUQ1000E", "ZUQ1000E", "ZUQ1000E", "ZUQ1001E"},
         nullptr},
        {"USE_AT2 range with blanks and lists",
         "SERVER a USE_AT2 1 - 5 * 0 , 6\n",
         {},
         [](const Para& p) { EXPECT_EQ(serverNames(p), std::vector<std::string>{"A"}); }},
        {"five-letter prefix",
         "BACKUPIDPREFIX ABCDE\n",
         {"ZUQ1002E", "ZUQ1001E"},
         [](const Para& p) { EXPECT_EQ(n(P(p).bidprefix), "ABCDE"); }},
        {"bare prefix",
         "BACKUPIDPREFIX\n",
         {},
         [](const Para& p) {
             EXPECT_EQ(n(P(p).bidprefix), "SAP___");
             // A bare keyword still makes an id, from the default prefix SAP___ and the clock.
             EXPECT_EQ(n(P(p).bid), "SAP___9C02250859");
         }},
        {"%BID after a prefix",
         "BACKUPIDPREFIX KVZ___\nTRACEFILE /tmp/t_%BID.trc\n",
         {},
         [](const Para& p) {
             EXPECT_EQ(n(P(p).tracefile), "/tmp/t_KVZ___9C02250859.trc");
             EXPECT_EQ(n(P(p).bid), "KVZ___9C02250859");
         }},
        {"only the first prefix makes the id",
         "BACKUPIDPREFIX AAAAAA\nBACKUPIDPREFIX BBBBBB\n",
         {},
         [](const Para& p) {
             // The id is made once, at the first prefix; a later one changes bidprefix but not the
             // id.
             EXPECT_EQ(n(P(p).bidprefix), "BBBBBB");
             EXPECT_EQ(n(P(p).bid), "AAAAAA9C02250859");
         }},
        {"%BID without a prefix",
         "TRACEFILE /tmp/t_%BID.trc\n",
         {"ZUQ1004W"},
         [](const Para& p) {
             // With no id yet, %BID is replaced by nothing. This is a warning: rc becomes 1 while
             // readProfile still returns 0.
             EXPECT_EQ(n(P(p).tracefile), "/tmp/t_.trc");
             EXPECT_EQ(p.rc, 1);
         }},
        {"relative trace file",
         "TRACEFILE trace.trc\n",
         {"ZUQ1005W"},
         [](const Para& p) { EXPECT_EQ(n(P(p).tracefile), "trace.trc"); }},
        {"MULTIPLEXING 0",
         "MULTIPLEXING 0\n",
         {"ZUQ1009W"},
         [](const Para& p) {
             // Both 0 and 9 end at the upper limit 8, so a value below the range is not raised to
             // the lowest one. REDOLOG_COPIES further down differs: 0 becomes 1 and 12 becomes 9.
             EXPECT_EQ(P(p).multiplexing, 8);
             EXPECT_EQ(p.rc, 1);
         }},
        {"MULTIPLEXING 9 and bare",
         "MULTIPLEXING 9\n",
         {"ZUQ1009W"},
         [](const Para& p) { EXPECT_EQ(P(p).multiplexing, 8); }},
        {"MULTIPLEXING bare", "MULTIPLEXING\n", {}, [](const Para& p) { EXPECT_EQ(P(p).multiplexing, 1); }},
        {"REDOLOG_COPIES 0",
         "REDOLOG_COPIES 0\n",
         {"ZUQ1003W"},
         [](const Para& p) { EXPECT_EQ(P(p).redologs, 1); }},
        {"REDOLOG_COPIES 12",
         "REDOLOG_COPIES 12\n",
         {"ZUQ1003W"},
         [](const Para& p) { EXPECT_EQ(P(p).redologs, 9); }},
        {"buffer sizes round up to a multiple of 4",
         "DISKBUFFSIZE 65537\nVORNBUFFSIZE\nBUFFSIZE 65536\n",
         {},
         [](const Para& p) {
             // 65537 is 4 * 16384 + 1 and goes up to 65540; 65536 is a multiple already and stays.
             EXPECT_EQ(P(p).diskbuffsize, 65540);
             EXPECT_EQ(P(p).vornbuffsize, 131072);
             EXPECT_EQ(P(p).buffsize, 65536);
         }},
        {"buffer size 0 is the bare value",
         "BUFFSIZE 0\nVORNBUFFSIZE 0\n",
         {},
         [](const Para& p) {
             // 0 is treated as if no number had been given, so each keyword gets its own bare
             // value.
             EXPECT_EQ(P(p).buffsize, 32768);
             EXPECT_EQ(P(p).vornbuffsize, 131072);
         }},
        {"two named blocks with statements",
         "SERVER a SESSIONS 1\nSERVER b SESSIONS 2\n",
         {"ZUQ1018E", "ZUQ1001E"},
         [](const Para& p) { EXPECT_EQ(serverNames(p), std::vector<std::string>{"A"}); }},
        {"two named blocks without statements",
         "SERVER a\nSERVER b\n",
         {},
         [](const Para& p) {
             // Two named blocks with statements give ZUQ1018E, but blocks that hold only a name
             // may stand beside each other and beside one with statements.
             EXPECT_EQ(serverNames(p), (std::vector<std::string>{"A", "B"}));
         }},
        {"a name differing only in case",
         "SERVER abc\nSERVER ABC SESSIONS 1\n",
         {"ZUQ1017E", "ZUQ1001E"},
         [](const Para& p) {
             ASSERT_EQ(serverNames(p), std::vector<std::string>{"ABC"});
             // The statements of the rejected block are not applied to the first one: its
             // session_limit stays 0.
             EXPECT_EQ(P(p).servers[0]->session_limit, 0);
         }},
        {"a bare server name must be a word",
         "SERVER 2ndsite\n",
         {"ZUQ1000E", "ZUQ1001E"},
         [](const Para& p) { EXPECT_TRUE(serverNames(p).empty()); }},
        {"a name beginning with a digit opens a block",
         "SERVER 2ndsite SESSIONS 2\n",
         {},
         [](const Para& p) { EXPECT_EQ(serverNames(p), std::vector<std::string>{"2NDSITE"}); }},
        {"SERVER alone and unnamed blocks",
         "SERVER\nSERVER SESSIONS 3\n",
         {"ZUQ1017E", "ZUQ1001E"},
         [](const Para& p) { EXPECT_EQ(serverNames(p), std::vector<std::string>{"DEFAULT_VORN_SERVER"}); }},
        {"a long server name is still taken",
         "SERVER " + std::string(65, 'S') + "\n",
         {"ZUQ1006E", "ZUQ1001E"},
         [](const Para& p) { EXPECT_EQ(serverNames(p), std::vector<std::string>{std::string(65, 'S')}); }},
        {"64 characters are allowed", "SERVER " + std::string(64, 'S') + "\n", {}, nullptr},
        {"long node and class names",
         "SERVER a VORNNODE " + std::string(65, 'n') + " BACKUPMGTCLASS " + std::string(31, 'm') + "\n",
         {"ZUQ1007E", "ZUQ1008E", "ZUQ1001E"},
         [](const Para& p) {
             // Reported as too long, yet stored in full and in upper case like the server name.
             EXPECT_EQ(n(P(p).servers.at(0)->node), std::string(65, 'N'));
             EXPECT_EQ(P(p).servers.at(0)->backup_classes.size(), 1u);
         }},
        {"a profile ending inside a statement", "MAX_SESSIONS 2\nMAX_ARCH_SESSIONS", syntax,
         [](const Para& p) {
             EXPECT_EQ(P(p).max_sessions, 2);
             // The statement cut off by the end of the text changes nothing and -1 stays, while
             // the complete one before it holds.
             EXPECT_EQ(P(p).max_arch_sessions, -1);
         }},
        {"nothing after END is read",
         "RETRY 4\nEND\nRETRY5 ALL !! SESSIONS\n",
         {},
         [](const Para& p) { EXPECT_EQ(P(p).retry, 4); }},
        {"comments and a '#' inside a string",
         "RETRY 4 # RETRY 6\nCONFIG_FILE \"/a/b#c.zuq\" # x\n",
         {},
         [](const Para& p) {
             // The first '#' starts a comment, so RETRY 6 is ignored; the one inside the quotes
             // belongs to the path.
             EXPECT_EQ(P(p).retry, 4);
             EXPECT_EQ(n(P(p).configfile), "/a/b#c.zuq");
         }},
        {"a comment on a last line without a line end is read",
         "RETRY 4\n# RETRY 6",
         {},
         [](const Para& p) { EXPECT_EQ(P(p).retry, 6); }},
        {"one error per token that begins no statement",
         "RETRY5 TCPWAIT5 FOO\nRETRY 2\n",
         {"ZUQ1000E", "ZUQ1000E", "ZUQ1000E", "ZUQ1001E"},
         [](const Para& p) { EXPECT_EQ(P(p).retry, 2); }},
        {"words a statement cannot take",
         "MAX_SESSIONS x y\n",
         {"ZUQ1000E", "ZUQ1000E", "ZUQ1001E"},
         [](const Para& p) { EXPECT_EQ(P(p).max_sessions, 1); }},
        {"keywords of no statement",
         "ALL\n-PASSWORD\n.\n",
         {"ZUQ1000E", "ZUQ1000E", "ZUQ1000E", "ZUQ1001E"},
         nullptr},
        {"a '-' with digits is a path", "RETRY -5\n", syntax,
         [](const Para& p) { EXPECT_EQ(P(p).retry, 3); }},
        {"on, off and numbers",
         "BATCH ON\nREPORT 2\nEXITONERROR NO\nRL_COMPRESSION ON\nUSERPROMPT ON\nDISKSORTING NO\n",
         {},
         [](const Para& p) {
             EXPECT_EQ(P(p).batch, 1);
             EXPECT_EQ(P(p).report, 2);
             EXPECT_EQ(P(p).exitonerror, 0);
             EXPECT_EQ(P(p).rl_compression, 1);
             EXPECT_EQ(P(p).userprompt, 1);
             EXPECT_EQ(P(p).disksorting, 0);
         }},
        {"TRACE APPEND",
         "TRACE APPEND\n",
         {},
         [](const Para& p) {
             // APPEND alone also switches tracing on, at the same level 60 as ON; only the flag
             // differs.
             EXPECT_EQ(P(p).trace, 60);
             EXPECT_EQ(P(p).trace_append, 1);
         }},
        {"TRACE n", "TRACE 75\n", {}, [](const Para& p) { EXPECT_EQ(P(p).trace, 75); }},
        {"TRACE ON is level 60",
         "TRACE ON\n",
         {},
         [](const Para& p) {
             EXPECT_EQ(P(p).trace, 60);
             EXPECT_EQ(P(p).trace_append, 0);
         }},
        {"TRACE NO switches it off",
         "TRACE ON\nTRACE NO\n",
         {},
         [](const Para& p) { EXPECT_EQ(P(p).trace, 0); }},
        {"bare values",
         "TRACEMAX\nMAX_VERSIONS\nMAX_SESSIONS\nFSYNC\nFILE_RETRIES\nFILESONCONTR\nTCPWAIT\n",
         {},
         [](const Para& p) {
             EXPECT_EQ(P(p).tracemax, 102400);
             EXPECT_EQ(P(p).max_versions, 10);
             EXPECT_EQ(P(p).max_sessions, 1);
             EXPECT_EQ(P(p).fsync, 10);
             EXPECT_EQ(P(p).file_retries, 3);
             EXPECT_EQ(P(p).filesoncontr, 0);
             EXPECT_EQ(P(p).tcpwait, 1);
         }},
        {"informations leave the return code",
         "BACKCLIENT agent\nPERF_MONITOR 10.1.2.3 7000\nDPORT 5\nWLX_SCRIPT x.cmd\n",
         {"ZUQ1015I", "ZUQ1014I"},
         [](const Para& p) { EXPECT_EQ(p.rc, 0); }},
        {"trap hosts and log server",
         "SNMPTRAP 10.0.0.1 public ERROR\nSNMPTRAP traphost private\nLOG_SERVER srv1 DETAIL\n",
         {},
         [](const Para& p) {
             ASSERT_EQ(P(p).snmp_hosts.size(), 2u);
             EXPECT_EQ(n(P(p).snmp_hosts[0].host), "10.0.0.1");
             EXPECT_EQ(n(P(p).snmp_hosts[0].community), "public");
             // The level words become numbers: ERROR is 3, DETAIL is 1, and a host without a level
             // gets 2, the number of WARNING.
             EXPECT_EQ(P(p).snmp_hosts[0].level, 3);
             EXPECT_EQ(P(p).snmp_hosts[1].level, 2);
             EXPECT_EQ(P(p).snmptrap_on, 1);
             EXPECT_EQ(n(P(p).log_server), "srv1");
             EXPECT_EQ(P(p).log_server_level, 1);
             EXPECT_EQ(P(p).log_server_on, 1);
         }},
        {"front end with its words",
         "FRONTEND /usr/bin/prepare -a b\nBACKEND /usr/bin/done\n",
         {},
         [](const Para& p) {
             EXPECT_EQ(n(P(p).frontend), "/usr/bin/prepare");
             // Counts the words after the program, not the program itself, so -a and b give 2 and
             // a BACKEND without words gives 0.
             EXPECT_EQ(P(p).frontend_argc, 2);
             ASSERT_EQ(P(p).frontend_argv.size(), 2u);
             EXPECT_EQ(n(P(p).frontend_argv[0]), "-a");
             EXPECT_EQ(n(P(p).frontend_argv[1]), "b");
             EXPECT_EQ(n(P(p).backend), "/usr/bin/done");
             EXPECT_EQ(P(p).backend_argc, 0);
         }},
        {"sort file and mail program",
         "SORT_FILE /etc/sort.lst\nMAILPROG mailer admin\n",
         {},
         [](const Para& p) {
             EXPECT_EQ(n(P(p).sortfile), "/etc/sort.lst");
             // Naming a sort file turns manual sorting on.
             EXPECT_EQ(P(p).manual_sorting, 1);
             EXPECT_EQ(n(P(p).mailprog[1]), "admin");
         }},
        {"relative configuration and sort files",
         "CONFIG_FILE conf.zuq\nSORT_FILE sort.lst\n",
         {"ZUQ1010W", "ZUQ1011W"},
         nullptr},
        {"CRLF line ends", "RETRY 6\r\nTCPWAIT 4\r\n", {}, [](const Para& p) { EXPECT_EQ(P(p).tcpwait, 4); }},
        {"other bytes are skipped",
         std::string("RETRY \x01\xc3\xa9\0 4\n", 13),
         {},
         [](const Para& p) { EXPECT_EQ(P(p).retry, 4); }},
        {"a token longer than the scanner's buffer",
         "SORT_FILE /" + std::string(40000, 'f') + "\n",
         {},
         [](const Para& p) { EXPECT_EQ(P(p).sortfile.size(), 40001u); }},
        {"an empty profile",
         "",
         {},
         [](const Para& p) {
             // An empty text is a valid profile: the defaults stand and parsed is set.
             EXPECT_EQ(P(p).retry, 3);
             EXPECT_EQ(p.parsed, 1);
         }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages_.clear();
        // A new job for each case, so defaults such as retry 3 are not covered by values of the
        // case before.
        Para para{std::u16string()};
        para.parameter.bi_function = kestel::FUNCTION_BACKUP;
        const int32_t result = read(para, c.profile);
        EXPECT_EQ(ids(), c.messages);
        // Identifiers end in I, W or E for information, warning and error. Only errors lead to
        // ZUQ1001E as the last message and to the result 2; with warnings and informations alone
        // readProfile returns 0.
        const bool failed = !c.messages.empty() && c.messages.back() == "ZUQ1001E";
        EXPECT_EQ(result, failed ? 2 : 0);
        if (c.check) c.check(para);
    }
}

TEST_F(ProfileTest, MessageTextsNameTheLine) {
    Para para{std::u16string()};
    read(para, "RETRY 1\nTCPWAIT x\nSERVER a\nSERVER A\nBACKUPIDPREFIX AB\n");
    ASSERT_EQ(ids(), (std::vector<std::string>{"ZUQ1000E", "ZUQ1017E", "ZUQ1002E", "ZUQ1001E"}));
    const std::string prefix = okr_message_prefix();
    // The text quotes the whole statement, keyword included, although only x is wrong.
    EXPECT_EQ(n(messages_[0].text), prefix + "1000E: syntax error in line 2 : 'TCPWAIT x'\n");
    EXPECT_EQ(messages_[0].catalog, 59);
    EXPECT_EQ(messages_[0].kind, ParaMessage::Kind::Syntax);
    // The name is shown as stored, in upper case, so a and A are the same server.
    EXPECT_EQ(n(messages_[1].text),
              prefix + "1017E: The server A is already defined. Please use another name!\n");
    EXPECT_EQ(messages_[1].kind, ParaMessage::Kind::Error);
    EXPECT_EQ(n(messages_[2].text), prefix + "1002E: BACKUPIDPREFIX must be 6 characters !\n");
    EXPECT_EQ(messages_[3].kind, ParaMessage::Kind::Stop);
    // Only the end is compared, because the path before it lies in a temporary directory.
    EXPECT_NE(n(messages_[3].text).find("initSID.utl'. Exiting program."), std::string::npos);
    EXPECT_EQ(para.rc, 2);
    // parsed stays 0 when errors were found, although the text was read to its end.
    EXPECT_EQ(para.parsed, 0);
}

TEST_F(ProfileTest, SyntaxErrorOnTheFirstLine) {
    Para para{std::u16string()};
    // The line count must already be right before any line end has been read.
    read(para, "FOO bar\n");
    ASSERT_FALSE(messages_.empty());
    EXPECT_EQ(n(messages_[0].text), okr_message_prefix() + "1000E: syntax error in line 1 : 'FOO bar'\n");
}

TEST_F(ProfileTest, MissingProfile) {
    Para para{std::u16string()};
    para.messageSink = [this](const ParaMessage& m) { messages_.push_back(m); };
    // -1 means that nothing could be read, unlike 2 for a profile with errors in it.
    EXPECT_EQ(para.readProfile(kvz::widen((dir_ / "none.utl").string())), -1);
    EXPECT_EQ(ids(), std::vector<std::string>{"ZUQ1013E"});
    EXPECT_EQ(para.parsed, 0);
}

// A path that names no regular file is ZUQ1013E at once: nothing is read from it and the
// parse never waits on it.
TEST_F(ProfileTest, ProfileThatIsNoRegularFile) {
    const fs::path fifo = dir_ / "fifo.utl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each path would go wrong in its own way if it were opened and read: a fifo without a writer
    // blocks, /dev/zero has no end, and /dev/null looks like an empty profile, which would pass. A
    // directory exists but cannot be read as text.
    for (const fs::path& path : {dir_, fifo, fs::path("/dev/zero"), fs::path("/dev/null")}) {
        SCOPED_TRACE(path.string());
        messages_.clear();
        Para para{std::u16string()};
        para.messageSink = [this](const ParaMessage& m) { messages_.push_back(m); };
        std::lock_guard<std::mutex> guard(kestel::parserLock());
        EXPECT_EQ(para.readProfile(kvz::widen(path.string())), -1);
        EXPECT_EQ(ids(), std::vector<std::string>{"ZUQ1013E"});
        EXPECT_EQ(para.parsed, 0);
    }
}

TEST_F(ProfileTest, RealisticProfileWithSeveralServers) {
    const std::string profile =
        "# profile of the production database\n"
        "BACKUPIDPREFIX PRD___\n"
        "MAX_SESSIONS 3\n"
        "MULTIPLEXING 2\n"
        "RL_COMPRESSION ON\n"
        "REDOLOG_COPIES 2\n"
        "TRACE 70\n"
        "TRACEFILE /var/log/kvz/trace_%BID.log\n"
        "CONFIG_FILE /oracle/PRD/dbs/initPRD.zuq\n"
        "FRONTEND /usr/local/bin/freeze PRD\n"
        "SNMPTRAP 192.168.1.20 monitoring WARNING\n"
        "\n"
        "SERVER vorn1                  # the main server\n"
        "   SESSIONS 2\n"
        "   PASSWORDREQUIRED YES_NOT_A_KEYWORD\n"
        "SERVER vorn2\n"
        "SERVER\n"
        "   SESSIONS 1\n"
        "   VORNNODE prdnode\n"
        "   BRBACKUPMGTCLASS mdb mdb2\n"
        "   BRARCHIVEMGTCLASS mlog1 mlog2\n"
        "   USE_AT 1 3 5\n"
        "END\n"
        "this is never read\n";
    Para para{std::u16string()};
    para.parameter.bi_function = kestel::FUNCTION_BACKUP;
    // PASSWORDREQUIRED takes ON or NO only: the block ends there with one error.
    EXPECT_EQ(read(para, profile), 2);
    EXPECT_EQ(ids(), (std::vector<std::string>{"ZUQ1000E", "ZUQ1001E"}));
    // The error falls inside PASSWORDREQUIRED, so the block of vorn1 is not finished and the
    // server is lost, along with its SESSIONS 2. Reading picks up again at the next SERVER, and
    // the other two servers are taken.
    EXPECT_EQ(serverNames(para), (std::vector<std::string>{"VORN2", "DEFAULT_VORN_SERVER"}));

    messages_.clear();
    Para good{std::u16string()};
    good.parameter.bi_function = kestel::FUNCTION_BACKUP;
    std::string fixed = profile;
    // 17 is the length of YES_NOT_A_KEYWORD; the rest of the profile stays the same, so the second
    // run differs only in this word.
    fixed.replace(fixed.find("YES_NOT_A_KEYWORD"), 17, "NO");
    ASSERT_EQ(read(good, fixed), 0);
    EXPECT_TRUE(messages_.empty());
    const Parameter& p = good.parameter;
    EXPECT_EQ(n(p.bidprefix), "PRD___");
    EXPECT_EQ(n(p.bid), "PRD___9C02250859");
    EXPECT_EQ(p.max_sessions, 3);
    EXPECT_EQ(p.multiplexing, 2);
    EXPECT_EQ(p.rl_compression, 1);
    EXPECT_EQ(p.redologs, 2);
    EXPECT_EQ(p.trace, 70);
    EXPECT_EQ(n(p.tracefile), "/var/log/kvz/trace_PRD___9C02250859.log");
    EXPECT_EQ(n(p.configfile), "/oracle/PRD/dbs/initPRD.zuq");
    EXPECT_EQ(n(p.frontend), "/usr/local/bin/freeze");
    EXPECT_EQ(p.frontend_argc, 1);
    ASSERT_EQ(p.snmp_hosts.size(), 1u);
    EXPECT_EQ(p.snmp_hosts[0].level, 2);
    EXPECT_EQ(p.num_servers, 3);
    // The unnamed block is entered under DEFAULT_VORN_SERVER, after the two named ones, in the
    // order of the text.
    ASSERT_EQ(serverNames(good), (std::vector<std::string>{"VORN1", "VORN2", "DEFAULT_VORN_SERVER"}));

    const kestel::Vornserver& v1 = *p.servers[0];
    EXPECT_EQ(v1.session_limit, 2);
    EXPECT_EQ(v1.password_required, 0);
    // Without USE_AT the server is used on every day.
    EXPECT_EQ(v1.use_at, (std::array<uint8_t, 7>{1, 1, 1, 1, 1, 1, 1}));

    const kestel::Vornserver& v2 = *p.servers[1];
    EXPECT_EQ(v2.session_limit, 0);
    // vorn2 has no statements and shows the defaults: session limit 0, password required and no
    // classes.
    EXPECT_EQ(v2.password_required, 1);
    EXPECT_TRUE(v2.backup_classes.empty());

    const kestel::Vornserver& d = *p.servers[2];
    EXPECT_EQ(d.session_limit, 1);
    EXPECT_EQ(n(d.node), "PRDNODE");
    ASSERT_EQ(d.backup_classes.size(), 2u);
    EXPECT_EQ(n(d.backup_classes[0]->name), "MDB");
    EXPECT_EQ(n(d.backup_classes[1]->name), "MDB2");
    ASSERT_EQ(d.archive_classes.size(), 2u);
    EXPECT_EQ(n(d.archive_classes[1]->name), "MLOG2");
    // 1 3 5 set the entries with the same index and clear the others, which are 1 without USE_AT.
    EXPECT_EQ(d.use_at, (std::array<uint8_t, 7>{0, 1, 0, 1, 0, 1, 0}));
    // The parse assigns no sessions, so the starting value -1 is still there.
    EXPECT_EQ(d.assigned_sessions, -1);
}

TEST_F(ProfileTest, ClassesAccumulateWithoutDuplicates) {
    Para para{std::u16string()};
    // BACKUPMGTCLASS and BRBACKUPMGTCLASS fill the same list, and names are compared in upper
    // case: a b A gives A and B, then c B adds only C. The archive list is separate, so a may
    // appear there again.
    ASSERT_EQ(read(para,
                   "SERVER s\n BACKUPMGTCLASS a b A\n BRBACKUPMGTCLASS c B\n ARCHIVEMGTCLASS a\n"
                   " USE_AT 0 9 -1\n"),
              2);  // "-1" is a path: the block ends before it
    // The server is still there despite the result 2, because the token -1 comes after a complete
    // statement.
    const kestel::Vornserver& s = *para.parameter.servers.at(0);
    std::vector<std::string> names;
    for (const auto& c : s.backup_classes) names.push_back(n(c->name));
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(s.archive_classes.size(), 1u);
    // 9 is outside 0 to 6 and leaves no mark; 0 sets the first entry.
    EXPECT_EQ(s.use_at, (std::array<uint8_t, 7>{1, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ProfileTest, ParsesOfDifferentJobsAreIndependent) {
    // A parse keeps no state behind: the second job sees no named server and no prefix.
    Para first{std::u16string()};
    ASSERT_EQ(read(first, "BACKUPIDPREFIX AAAAAA\nSERVER a SESSIONS 1\n"), 0);
    messages_.clear();
    Para second{std::u16string()};
    // If state were left over, %BID would turn into the id of the first job without a warning, and
    // a second named block with statements would give ZUQ1018E.
    ASSERT_EQ(read(second, "TRACEFILE /t/%BID\nSERVER b SESSIONS 1\n"), 0);
    EXPECT_EQ(ids(), std::vector<std::string>{"ZUQ1004W"});
    EXPECT_EQ(serverNames(second), std::vector<std::string>{"B"});
}
