/*
 * Checks a Para on its own: how words become codes, which fields init and cleanup reset, which
 * parameters are derived from others, and how the trace file is named, opened, filled and closed.
 * Table-driven tests build a new Para for each row, so no row inherits its fields from the one
 * before. Tests that read the trace back first close the file or let the Para go out of scope. The
 * fixture supplies the temporary folder, the replaced clock and the list that collected messages
 * land in.
 */
#include "service/core/para.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/log/message-catalog.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "tests/support/fast-clock.h"
#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;
using kestel::Para;
using kestel::ParaMessage;

namespace {

std::string n(const std::u16string& s) {
    return kvz::narrow(s);
}

using kvztest::lines;

class ParaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kvztest::makeTempDir("kvz-para");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The sink writes into the fixture's list, so p must not report anything after the fixture is
    // gone; the tests keep their Para objects local.
    void collect(Para& p) {
        p.messageSink = [this](const ParaMessage& m) { messages_.push_back(m); };
    }

    kvz::FastClock clock_;
    kvz::ScopedClock installed_{clock_};
    fs::path dir_;
    std::vector<ParaMessage> messages_;
};

}  // namespace

// Words are compared exactly, with case and spaces counting: BACKINT gives 1, backint 0, and
// backup with a trailing space 0. An unknown or empty word is not an error, it yields 0.
TEST_F(ParaTest, CallerWordsToCodes) {
    struct Case {
        // A pointer to the setter and one to the field it fills let one loop serve all six
        // setters.
        void (Para::*setter)(std::u16string);
        int32_t kestel::Parameter::*field;
        std::u16string word;
        int32_t code;
    };
    using P = kestel::Parameter;
    const std::vector<Case> cases = {
        {&Para::set_db, &P::db, u"BACKINT", 1},
        {&Para::set_db, &P::db, u"BLAPI", 2},
        {&Para::set_db, &P::db, u"backint", 0},
        {&Para::set_bi_caller, &P::bi_caller, u"BRBACKUP", 1},
        {&Para::set_bi_caller, &P::bi_caller, u"BRARCHIVE", 2},
        {&Para::set_bi_caller, &P::bi_caller, u"BRRESTORE", 3},
        {&Para::set_bi_caller, &P::bi_caller, u"", 0},
        {&Para::set_bi_backup, &P::bi_backup, u"FULL", 1},
        {&Para::set_bi_backup, &P::bi_backup, u"PARTIAL", 2},
        {&Para::set_bi_backup, &P::bi_backup, u"ARCHIVE", 3},
        {&Para::set_bi_request, &P::bi_request, u"NEW", 1},
        {&Para::set_bi_request, &P::bi_request, u"OLD", 2},
        {&Para::set_bi_request, &P::bi_request, u"new", 0},
        {&Para::set_bi_type, &P::bi_type, u"file", 1},
        {&Para::set_bi_type, &P::bi_type, u"file_online", 2},
        {&Para::set_bi_type, &P::bi_type, u"volume", 3},
        {&Para::set_bi_type, &P::bi_type, u"FILE", 0},
        {&Para::set_bi_function, &P::bi_function, u"backup", 1},
        {&Para::set_bi_function, &P::bi_function, u"restore", 2},
        {&Para::set_bi_function, &P::bi_function, u"inquire", 3},
        {&Para::set_bi_function, &P::bi_function, u"inquire_detail", 4},
        {&Para::set_bi_function, &P::bi_function, u"delete", 5},
        {&Para::set_bi_function, &P::bi_function, u"password", 6},
        {&Para::set_bi_function, &P::bi_function, u"version", 8},
        {&Para::set_bi_function, &P::bi_function, u"backup ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(n(c.word));
        Para para{std::u16string()};
        // 99 is no code in the table, so a setter that left the field alone for an unknown word
        // would show up as 99 instead of 0.
        para.parameter.*c.field = 99;
        (para.*c.setter)(c.word);
        EXPECT_EQ(para.parameter.*c.field, c.code);
    }
}

TEST_F(ParaTest, DefaultsAndWhatInitKeeps) {
    Para para{std::u16string(u"/ignored/initX.utl")};
    EXPECT_TRUE(para.parameter.profile.empty());
    EXPECT_EQ(n(para.parameter.bidprefix), "SAP___");
    EXPECT_EQ(para.parameter.max_sessions, -1);
    EXPECT_EQ(para.parameter.batch, -1);
    EXPECT_EQ(para.parameter.retry, 3);
    EXPECT_EQ(para.parameter.buffsize, 32768);
    EXPECT_EQ(para.min_copy, 1000000);

    para.set_description(u"first");
    // An empty description is ignored rather than stored, so the first one stays.
    para.set_description(u"");
    EXPECT_EQ(n(para.description), "first");

    // From here the object is filled with values other than the defaults, so that init shows what
    // it resets (rc, connected, retry back to 3, the front end, the job mutex) and what survives
    // (job_no, workdir, description, bid, tracefile).
    para.rc = 2;
    para.connected = 1;
    para.job_no = 7;
    para.workdir = u"/work";
    para.parameter.bid = u"SAP___9C02250859";
    para.parameter.tracefile = u"/t/trace";
    para.parameter.retry = 9;
    para.parameter.frontend = u"/bin/freeze";
    para.parameter.frontend_argv = {u"x"};
    para.parameter.frontend_argc = 1;
    para.parameter.servers.push_back(std::make_unique<kestel::Vornserver>("s"));
    para.job_mutex = std::make_shared<kestel::JobMutex>();
    para.init();
    EXPECT_EQ(para.rc, 0);
    EXPECT_EQ(para.connected, 0);
    EXPECT_EQ(para.parameter.retry, 3);
    EXPECT_FALSE(para.job_mutex);
    EXPECT_EQ(para.job_no, 7);
    EXPECT_EQ(n(para.workdir), "/work");
    EXPECT_EQ(n(para.description), "first");
    EXPECT_EQ(n(para.parameter.bid), "SAP___9C02250859");
    EXPECT_EQ(n(para.parameter.tracefile), "/t/trace");
    // A front end of an earlier profile is never run for the next one.
    EXPECT_TRUE(para.parameter.frontend.empty());
    EXPECT_EQ(para.parameter.frontend_argc, 0);
    // init does not touch the servers; dropping them takes cleanup. A caller that reuses a Para
    // for another profile has to call both.
    EXPECT_EQ(para.parameter.servers.size(), 1u);
    para.cleanup();
    EXPECT_TRUE(para.parameter.servers.empty());
}

TEST_F(ParaTest, DerivedParameters) {
    struct Case {
        const char* name;
        int32_t batch, db, function, caller, backup, request, exitonerror;
        int32_t wantBatch, wantFileRetries, wantExit;
        uint8_t versioning, newVersion;
    };
    using namespace kestel;
    // batch -1 means not given and becomes 1 for a backup, 0 for a restore. BLAPI and inquire
    // force it to 1 even from 0, and BLAPI also sets file_retries to 0 where BACKINT gets 3. With
    // batch 0 in the end, exitonerror 4 turns into 0.
    const std::vector<Case> cases = {
        {"backup without BATCH", -1, DB_BACKINT, FUNCTION_BACKUP, 0, 0, 0, 4, 1, 3, 4, 0, 0},
        {"restore without BATCH", -1, DB_BACKINT, FUNCTION_RESTORE, 0, 0, 0, 4, 0, 3, 0, 0, 0},
        {"BATCH NO ignores EXITONERROR", 0, DB_BACKINT, FUNCTION_BACKUP, 0, 0, 0, 4, 0, 3, 0, 0, 0},
        {"BLAPI", 0, DB_BLAPI, FUNCTION_RESTORE, 0, 0, 0, 4, 1, 0, 4, 0, 0},
        {"inquire", 0, DB_BACKINT, FUNCTION_INQUIRE, 0, 0, 0, 4, 1, 3, 4, 0, 0},
        {"full new backup", -1, DB_BACKINT, FUNCTION_BACKUP, CALLER_BRBACKUP, BACKUP_FULL, REQUEST_NEW, 0, 1,
         3, 0, 1, 1},
        {"full new restore", -1, DB_BACKINT, FUNCTION_RESTORE, CALLER_BRBACKUP, BACKUP_FULL, REQUEST_NEW, 0,
         0, 3, 0, 1, 0},
        {"archive caller", -1, DB_BACKINT, FUNCTION_BACKUP, CALLER_BRARCHIVE, BACKUP_ARCHIVE, REQUEST_OLD, 0,
         1, 3, 0, 1, 0},
        {"caller without a request", -1, DB_BACKINT, FUNCTION_BACKUP, CALLER_BRBACKUP, BACKUP_FULL, 0, 0, 1,
         3, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Para para{std::u16string()};
        Parameter& p = para.parameter;
        p.batch = c.batch;
        p.db = c.db;
        p.bi_function = c.function;
        p.bi_caller = c.caller;
        p.bi_backup = c.backup;
        p.bi_request = c.request;
        p.exitonerror = c.exitonerror;
        para.applyDerivedParameters();
        EXPECT_EQ(p.batch, c.wantBatch);
        EXPECT_EQ(p.file_retries, c.wantFileRetries);
        EXPECT_EQ(p.exitonerror, c.wantExit);
        // In these rows versioning needs a caller, a backup kind and a request together: without
        // the request it stays 0. new_version also depends on the function backup and the request
        // new, so the restore and the old request have versioning 1 but new_version 0.
        EXPECT_EQ(p.versioning, c.versioning);
        EXPECT_EQ(p.new_version, c.newVersion);
    }
}

TEST_F(ParaTest, DefaultConfigurationFile) {
    struct Case {
        std::u16string profile, configfile;
        std::string want;
    };
    // The extension .utl, in either case, gives way to .zuq; a profile without an extension gets
    // .zuq added, so /p/profile becomes /p/profile.zuq. A name that is already set wins over the
    // default.
    const std::vector<Case> cases = {
        {u"/oracle/SID/dbs/initSID.utl", u"", "/oracle/SID/dbs/initSID.zuq"},
        {u"/oracle/SID/dbs/initSID.UTL", u"", "/oracle/SID/dbs/initSID.zuq"},
        {u"initSID.utl", u"", "initSID.utl/initSID.zuq"},
        {u"/p/profile", u"", "/p/profile.zuq"},
        {u"/p/initSID.utl", u"/etc/own.zuq", "/etc/own.zuq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        Para para{std::u16string()};
        para.parameter.profile = c.profile;
        para.parameter.configfile = c.configfile;
        para.setDefaultConfigFile();
        EXPECT_EQ(n(para.parameter.configfile), c.want);
    }
}

TEST_F(ParaTest, TraceFileHeaderDumpAndEnd) {
    const fs::path trace = dir_ / "trace.txt";
    const fs::path errlog = dir_ / "vlqierror.log";
    std::ofstream(errlog) << "first line\r\n" << std::string(300, 'x') << "\nlast line without end";
    // The query is static and so shared by all Para objects of the process; it is reset to nullptr
    // below to keep the fixed version out of other tests.
    kestel::Para::setApiVersionQuery([] { return kestel::ApiVersion{5, 3, 2, 1}; });
    {
        Para para{std::u16string()};
        collect(para);
        para.parameter.trace = 70;
        para.vlqi_log = kvz::widen(dir_.string());
        para.rc = 1;
        para.set_tracefile(kvz::widen(trace.string()));
        ASSERT_TRUE(para.trace_file.isOpen());
        // The test never calls dumpErrorLog itself: setting and closing the trace file must bring
        // the copy about. rc was set to 1 beforehand and ends up in the closing line as code '1'.
        para.closeTraceFile();
        EXPECT_FALSE(para.trace_file.isOpen());
        EXPECT_EQ(para.parameter.trace, 0);
    }
    kestel::Para::setApiVersionQuery(nullptr);
    EXPECT_TRUE(messages_.empty());
    const std::vector<std::string> got = lines(trace);
    auto find = [&](const std::string& text) {
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i] == text) return static_cast<int>(i);
        return -1;
    };
    ASSERT_GE(got.size(), 10u);
    bool started = false;
    for (const auto& l : got) started = started || l.rfind("  trace with level 70 started at ", 0) == 0;
    EXPECT_TRUE(started);
    EXPECT_GE(find("  VRQ Library Version: 5.3.2.1"), 0);
    EXPECT_GE(find("  Program Library Version: 4.2.1.0"), 0);
    const int begin = find("Begin of File: '" + errlog.string() + "'");
    ASSERT_GE(begin, 0);
    EXPECT_EQ(got[begin + 1], std::string(80, '='));
    // The carriage return is gone, and the 300 characters are cut into 256 and 44. Each piece
    // takes a number of its own, so the third line of the source is number 4.
    EXPECT_EQ(got[begin + 2], "   1: first line");
    EXPECT_EQ(got[begin + 3], "   2: " + std::string(256, 'x'));
    EXPECT_EQ(got[begin + 4], "   3: " + std::string(44, 'x'));
    EXPECT_EQ(got[begin + 5], "   4: last line without end");
    EXPECT_EQ(got[begin + 6], std::string(80, '='));
    EXPECT_EQ(got[begin + 7], "End of File: '" + errlog.string() + "'");
    EXPECT_EQ(got.back(), okr_message_prefix() + "1213I: Program ended with code = '1'");
}

TEST_F(ParaTest, TraceFileNamesAndFailures) {
    struct Case {
        const char* name;
        int32_t trace, db, jobNo;
        std::string file;  // relative to the temporary folder; "" for none
        bool append;
        std::string opened;  // expected file name, "" when none is opened
        std::vector<std::string> messages;
    };
    // Only the missing folder is reported, with a warning; level 0 or an empty name leaves the
    // file closed in silence. For BLAPI the job number is appended to the whole name: t.txt and
    // job 7 give t.txt_7.
    const std::vector<Case> cases = {
        {"trace off", 0, kestel::DB_BACKINT, 0, "t.txt", false, "", {}},
        {"no name", 60, kestel::DB_BACKINT, 0, "", false, "", {}},
        {"BACKINT keeps the name", 60, kestel::DB_BACKINT, 7, "t.txt", false, "t.txt", {}},
        {"BLAPI adds the job number", 60, kestel::DB_BLAPI, 7, "t.txt", false, "t.txt_7", {}},
        {"missing folder", 60, kestel::DB_BACKINT, 0, "none/t.txt", false, "", {"ZUQ1016W"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages_.clear();
        Para para{std::u16string()};
        collect(para);
        para.parameter.trace = c.trace;
        para.parameter.db = c.db;
        para.job_no = c.jobNo;
        para.set_tracefile(c.file.empty() ? std::u16string() : kvz::widen((dir_ / c.file).string()));
        std::vector<std::string> ids;
        for (const auto& m : messages_) ids.push_back(m.id);
        EXPECT_EQ(ids, c.messages);
        EXPECT_EQ(para.trace_file.isOpen(), !c.opened.empty());
        if (!c.opened.empty()) {
            EXPECT_EQ(para.trace_file.name(), (dir_ / c.opened).string());
            EXPECT_NE(para.parameter.trace, 0);
        } else {
            // Whenever no file is opened the level ends at 0, even if it was 60, so the level
            // tells whether tracing is on.
            EXPECT_EQ(para.parameter.trace, 0);
        }
        if (!c.messages.empty()) {
            EXPECT_EQ(para.rc, 1);
        }
    }
}

TEST_F(ParaTest, AppendKeepsAnEarlierTrace) {
    const fs::path trace = dir_ / "t.txt";
    std::ofstream(trace) << "earlier\n";
    // The order matters: the first pass appends and must still find the earlier line, the second
    // starts the file anew and removes it. The other way round the line would be gone before the
    // appending pass.
    for (uint8_t append : {1, 0}) {
        Para para{std::u16string()};
        para.parameter.trace = 60;
        para.parameter.trace_append = append;
        para.set_tracefile(kvz::widen(trace.string()));
        para.closeTraceFile();
        EXPECT_EQ(lines(trace).at(0) == "earlier", append == 1);
    }
}

TEST_F(ParaTest, MissingFileInTheDump) {
    const fs::path trace = dir_ / "t.txt";
    {
        Para para{std::u16string()};
        para.parameter.trace = 60;
        para.set_tracefile(kvz::widen(trace.string()));
        // Neither call may end the dump: the empty name goes first, and the error line for the
        // absent file must still follow.
        para.dumpFileToTrace(u"");
        para.dumpFileToTrace(kvz::widen((dir_ / "absent").string()));
    }
    const std::vector<std::string> got = lines(trace);
    bool found = false;
    for (const auto& l : got)
        found = found || l == "Error (2) opening File: '" + (dir_ / "absent").string() + "'";
    EXPECT_TRUE(found);
}

TEST_F(ParaTest, DestructionStopsTheReceiverBeforeTheFileCloses) {
    const fs::path trace = dir_ / "t.txt";
    {
        Para para{std::u16string()};
        para.parameter.trace = 60;
        para.workdir = kvz::widen(dir_.string());
        para.set_tracefile(kvz::widen(trace.string()));
        ASSERT_TRUE(para.trace_channel.isOk());
        // The callback holds para by reference and writes to its trace_file while the receiver
        // runs, so the receiver has to be stopped before that file is closed and destroyed.
        para.trace_receiver.start(para.trace_channel,
                                  [&para](const char* text) { para.trace_file.writeLine(text); });
        // The library's side of the channel: a few frames, then it goes away while the
        // receiver may still be writing them.
        ZOLT_TraceConnection sender(para.trace_channel.getPort());
        ASSERT_TRUE(sender.isOk());
        for (int i = 0; i < 50; ++i) sender.send("frame " + std::to_string(i));
        sender.close();
    }
    const std::vector<std::string> got = lines(trace);
    int last = -1, end = -1;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == "frame 49") last = static_cast<int>(i);
        if (got[i] == okr_message_prefix() + "1213I: Program ended with code = '0'")
            end = static_cast<int>(i);
    }
    // frame 49 is the last one sent; finding it shows that frames still under way when the sender
    // closed were not dropped, and the end line must come behind it.
    ASSERT_GE(last, 0);
    EXPECT_GT(end, last);
    EXPECT_EQ(got.back(), okr_message_prefix() + "1213I: Program ended with code = '0'");
    // This is the sum of all sleeps asked of the replaced clock, so a wait added to or dropped
    // from this run changes it.
    EXPECT_EQ(clock_.slept(), std::chrono::milliseconds(2000));
}
