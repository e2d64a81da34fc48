// The parameter printout and the job report as the library receives them, against golden
// files (one line per LogMessage: catalog number, blank, text with "\n" for line feeds).
// KVZ_UPDATE_GOLDEN=1 rewrites the golden files from the output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/env.h"
#include "service/core/para.h"
#include "service/core/printout-words.h"
#include "tests/support/fast-clock.h"
#include "tests/support/library-peer.h"
#include "tests/support/scoped-utc.h"

namespace fs = std::filesystem;
using kestel::Fileinfo;
using kestel::Para;

namespace {

// KVZ_SOURCE_DIR wins when it is set. Otherwise the path of the running program is cut three
// times, so /src/build/bin/test leads to /src and from there to the golden directory. read_symlink
// throws if the link cannot be read.
fs::path goldenDir() {
    if (auto source = kvz::os::Env::standard().environmentValue("KVZ_SOURCE_DIR"))
        return fs::path(*source) / "tests/service/core/golden";
    // build/bin/<program> lies three levels below the source tree.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() /
           "tests/service/core/golden";
}

std::vector<std::string> golden(const std::string& name) {
    std::vector<std::string> out;
    std::ifstream in(goldenDir() / name);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Lines of LogMessages as "<number> <text>".
std::vector<std::string> logLines(const std::vector<std::string>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
        // rfind with start 0 matches only at the beginning of the frame, so "log " further inside
        // a text does not count. Cutting 4 characters turns "log 92 text" into "92 text"; frames
        // of other kinds are dropped.
        if (f.rfind("log ", 0) == 0) out.push_back(f.substr(4));
    }
    return out;
}

// In update mode the file is written first and then read back for the same comparison, so such a
// run shows that writing worked, not that the output is right. The stream has to go out of scope
// before the comparison, because its destructor flushes the lines.
void expectGolden(const std::string& name, const std::vector<std::string>& got) {
    if (kvz::os::Env::standard().environmentValue("KVZ_UPDATE_GOLDEN")) {
        std::ofstream out(goldenDir() / name);
        for (const auto& l : got) out << l << "\n";
    }
    EXPECT_EQ(got, golden(name)) << name;
}

// Gives each test a backup job on one end of a loopback connection and the library's role on the
// other. Tests start from the same parameters, change the few they are about and compare what
// arrives at peer_.
class PrintoutTest : public ::testing::Test {
  protected:
    PrintoutTest() {
        // A Friday.
        clock_.setWall(std::chrono::system_clock::from_time_t(1767323045));  // 2026-01-02 03:04:05 UTC
        auto [peer, serviceEnd] = kvztest::LibraryPeer::loopbackPair();
        peer_ = std::make_unique<kvztest::LibraryPeer>(std::move(peer));
        para_ = std::make_unique<Para>(std::move(serviceEnd));
        para_->connected = 1;
        kestel::Parameter& p = para_->parameter;
        p.db = kestel::DB_BACKINT;
        p.bi_caller = kestel::CALLER_BRBACKUP;
        p.bi_function = kestel::FUNCTION_BACKUP;
        p.bi_type = kestel::TYPE_FILE_ONLINE;
        p.in_file = u"/run/in.lst";
        p.out_file = u"/run/out.lst";
        p.profile = u"/oracle/SID/dbs/initSID.utl";
        p.configfile = u"/oracle/SID/dbs/initSID.zuq";
        p.max_sessions = 2;
        p.multiplexing = 2;
        p.batch = 1;
        auto usable = std::make_unique<kestel::Vornserver>(std::u16string(u"srv1"));
        usable->node = u"NODE1";
        usable->session_limit = 4;
        usable->assigned_sessions = 2;
        usable->ok = 1;
        usable->version_text = u"5.4.0.2";
        usable->server_address = "127.0.0.1";
        usable->server_host = "store1";
        usable->server_type = "Linux";
        usable->signin_id = "KESTEL";
        usable->compression = 1;
        usable->archive_delete = 2;
        usable->backup_classes.push_back(std::make_unique<kestel::Mgmtclass>(std::u16string(u"MDB")));
        usable->backup_classes.back()->available = 1;
        usable->archive_classes.push_back(std::make_unique<kestel::Mgmtclass>(std::u16string(u"MLOG1")));
        usable->archive_classes.back()->available = 1;
        usable->archive_classes.push_back(std::make_unique<kestel::Mgmtclass>(std::u16string(u"MLOG2")));
        p.servers.push_back(std::move(usable));
        // srv2 gets a name and a session limit but no ok flag, so the printout also has to cope
        // with a server that was given no address, node or classes.
        auto failed = std::make_unique<kestel::Vornserver>(std::u16string(u"srv2"));
        failed->session_limit = 1;
        p.servers.push_back(std::move(failed));
    }

    // Reading the frames empties the peer, so a second call on the same connection returns only
    // its own lines.
    std::vector<std::string> printout() {
        para_->printParameters();
        return logLines(kvztest::describeFrames(peer_->all(200)));
    }

    // The order of the members matters. The clock must exist before installed_ refers to it, and
    // destruction runs backwards, so para_ goes first while its peer, the test clock and the UTC
    // setting are still in place.
    kvztest::ScopedUtc utc_;
    kvz::FastClock clock_;
    kvz::ScopedClock installed_{clock_};
    std::unique_ptr<kvztest::LibraryPeer> peer_;
    std::unique_ptr<Para> para_;
};

}  // namespace

TEST_F(PrintoutTest, PrintoutForEachReportLevel) {
    for (int32_t level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        para_->parameter.report = level;
        expectGolden("printout-report" + std::to_string(level) + ".txt", printout());
    }
}

// Each case changes a few parameters of the shared job and looks for one line in the complete
// printout. Position and neighbouring lines are left to the golden files.
TEST_F(PrintoutTest, ValueWords) {
    struct Case {
        const char* name;
        std::function<void(Para&)> set;
        std::string line;  // expected among the lines
    };
    // use_at counts its days from Sunday, so the set entries 1 and 5 print as Mon and Fri and the
    // days between leave blanks. The two restore cases show that multiplexing prints as disabled
    // although the job has 2, and that the server line has another catalog number and no count of
    // used sessions.
    const std::vector<Case> cases = {
        {"EXITONERROR 1", [](Para& p) { p.parameter.exitonerror = 1; },
         "92 Exit on error         : enabled (exit after 1 error)\\n"},
        {"EXITONERROR 3", [](Para& p) { p.parameter.exitonerror = 3; },
         "92 Exit on error         : enabled (exit after 3 errors)\\n"},
        {"BATCH unknown", [](Para& p) { p.parameter.batch = 7; }, "93 BATCH                 : unknown\\n"},
        {"Monday and Friday", [](Para& p) { p.parameter.servers[0]->use_at = {0, 1, 0, 0, 0, 1, 0}; },
         "116  Days for backup      :  Mon    Fri \\n"},
        {"taking one session", [](Para& p) { p.parameter.servers[0]->assigned_sessions = 1; },
         "106 VRQ server            : SRV1 with 4 sessions configured, using 1 session\\n"},
        {"a restore", [](Para& p) { p.parameter.bi_function = kestel::FUNCTION_RESTORE; },
         "87 Multiplexed files     : disabled\\n"},
        {"a restore's servers", [](Para& p) { p.parameter.bi_function = kestel::FUNCTION_RESTORE; },
         "107 VRQ server            : SRV1 with 4 sessions configured\\n"},
        {"BRARCHIVE with two copies",
         [](Para& p) {
             p.parameter.bi_caller = kestel::CALLER_BRARCHIVE;
             p.parameter.redologs = 2;
         },
         "94 Redologcopies         : 2\\n"},
        {"SNMP trap hosts",
         [](Para& p) {
             p.parameter.snmptrap_on = 1;
             p.parameter.snmp_hosts.push_back({u"trap1", u"public", 3});
         },
         "101 SNMPTRAP              : host 'trap1', community 'public', level 'ERROR'\\n"},
        {"log server",
         [](Para& p) {
             p.parameter.log_server_on = 1;
             p.parameter.log_server = u"SRV1";
             p.parameter.log_server_level = 9;
         },
         "104 VRQ log server        : host 'SRV1', level 'unknown'\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new connection, and both ends must be replaced together. Lines left
        // unread by an earlier case then cannot satisfy this one.
        auto [peer, serviceEnd] = kvztest::LibraryPeer::loopbackPair();
        *peer_ = std::move(peer);
        para_->portal = std::move(serviceEnd);
        auto saved = para_->parameter.servers[0]->use_at;
        const int32_t function = para_->parameter.bi_function;
        c.set(*para_);
        const std::vector<std::string> got = printout();
        EXPECT_NE(std::find(got.begin(), got.end(), c.line), got.end()) << ::testing::PrintToString(got);
        // The job is shared, so changed values go back for the next case. redologs, the trap hosts
        // and the log server stay set once their cases have run; a new case that changes another
        // field must put it back here or stand where later lines do not depend on it.
        para_->parameter.bi_function = function;
        para_->parameter.servers[0]->use_at = saved;
        para_->parameter.servers[0]->assigned_sessions = 2;
        para_->parameter.exitonerror = 0;
        para_->parameter.batch = 1;
        para_->parameter.bi_caller = kestel::CALLER_BRBACKUP;
    }
}

TEST(PrintoutWords, CompressionAndArchiveDeletion) {
    EXPECT_EQ(kestel::compressionWord(1), u"client must");
    EXPECT_EQ(kestel::compressionWord(2), u"client must NOT");
    EXPECT_EQ(kestel::compressionWord(3), u"client determined");
    EXPECT_EQ(kestel::compressionWord(0), u"unknown");
    EXPECT_EQ(kestel::archiveDeleteWord(1), u"allowed");
    EXPECT_EQ(kestel::archiveDeleteWord(2), u"NOT allowed");
    EXPECT_EQ(kestel::archiveDeleteWord(3), u"unknown");
}

TEST_F(PrintoutTest, Versioning) {
    struct Case {
        int32_t akt, max;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {7,
         3,
         {"95 Versioning            : enabled\\n", "96  Current Version      : 7\\n",
          "97  Versions to keep     : 3\\n", "98  Delete Versions      : <= 4\\n",
          "99 Backup Type           : file_online\\n"}},
        {3,
         3,
         {"95 Versioning            : enabled\\n", "96  Current Version      : 3\\n",
          "97  Versions to keep     : 3\\n", "99 Backup Type           : file_online\\n"}},
    };
    for (const Case& c : cases) {
        auto [peer, serviceEnd] = kvztest::LibraryPeer::loopbackPair();
        *peer_ = std::move(peer);
        para_->portal = std::move(serviceEnd);
        para_->parameter.versioning = 1;
        para_->parameter.new_version = 1;
        para_->parameter.akt_version = c.akt;
        para_->parameter.max_versions = c.max;
        const std::vector<std::string> got = printout();
        auto at = std::find(got.begin(), got.end(), c.lines.front());
        ASSERT_NE(at, got.end());
        // Comparing a run of consecutive lines also proves what is not there: in the second case
        // 99 must follow 97 directly.
        EXPECT_EQ(std::vector<std::string>(at, at + static_cast<long>(c.lines.size())), c.lines);
    }
}

TEST_F(PrintoutTest, TheLibraryInterfaceGetsNoPrintoutAndNoReport) {
    para_->parameter.db = kestel::DB_BLAPI;
    // REPORT 2 and a saved file are what the report needs to print its tables, so only the
    // DB_BLAPI setting can be the cause of the silence.
    para_->parameter.report = 2;
    para_->backup_list.push_back(std::make_unique<Fileinfo>());
    para_->backup_list.back()->state = kestel::STATE_SAVED;
    para_->printParameters();
    para_->send_report();
    EXPECT_TRUE(peer_->all(200).empty());
}

TEST_F(PrintoutTest, ReportTables) {
    para_->parameter.report = 2;
    auto add = [&](const std::u16string& name, int32_t state, double size, std::time_t seconds) {
        auto f = std::make_unique<Fileinfo>();
        f->setfilename(name);
        f->state = state;
        f->size = size;
        f->number = static_cast<int32_t>(para_->backup_list.size()) + 1;
        f->setServer(u"SRV1");
        f->setMgmtclass(u"MDB");
        f->start_time = 1000;
        // 3725 seconds, used below, are 1 hour, 2 minutes and 5 seconds, so all three parts of a
        // duration are filled; 0 seconds makes both times equal.
        f->end_time = 1000 + seconds;
        para_->backup_list.push_back(std::move(f));
    };
    add(u"/oracle/SID/sapdata1/system.dbf", kestel::STATE_SAVED, 1073741824.0, 0);
    add(u"/oracle/SID/sapdata2/" + std::u16string(39, u'x'), kestel::STATE_SAVED, 5000,
        3725);  // 60 characters
    add(u"/oracle/SID/sapdata3/lost.dbf", kestel::STATE_LOST, 10000, 0);
    add(u"/oracle/SID/sapdata4/waiting.dbf", kestel::STATE_WAITING_BACKUP, 1, 0);
    para_->send_report();
    expectGolden("report-tables.txt", logLines(kvztest::describeFrames(peer_->all(200))));

    // Nothing below REPORT 2, and nothing for an empty list.
    para_->parameter.report = 1;
    para_->send_report();
    para_->parameter.report = 2;
    para_->parameter.bi_function = kestel::FUNCTION_RESTORE;
    para_->send_report();
    EXPECT_TRUE(peer_->all(200).empty());
}

// The lambda returns false each time, so waitUntil repeats the printout until the exception leaves
// it. If no send fails, waitUntil gives up and returns, and the missing exception fails the test.
TEST_F(PrintoutTest, APrintoutToAClosedPeerThrowsAndSendsNothingMore) {
    peer_->close();
    // The first sends may still be taken by the system; a send after the reset fails.
    EXPECT_THROW(kvztest::waitUntil([&] {
                     para_->printParameters();
                     return false;
                 }),
                 OKR_MessageStreamException);
}
