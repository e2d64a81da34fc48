// The parameter object's share of the job: the job table, the trace file's writers,
// the trace channel's receiver and the copy of the job's files into the trace file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "framework/log/log-message.h"
#include "framework/log/message-catalog.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/para.h"
#include "tests/support/fast-clock.h"
#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;
using kestel::Para;

namespace {

using kvztest::lines;

// Gives the position of the first line equal to the whole of text, or -1 when there is none. Tests
// use the result both for presence (>= 0) and for order, by comparing two positions.
int indexOf(const std::vector<std::string>& got, const std::string& text) {
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] == text) return static_cast<int>(i);
    return -1;
}

// db is set ahead of joinJob and set_tracefile because their results differ between BACKINT and
// BLAPI.
std::unique_ptr<Para> newPara(int32_t db) {
    auto para = std::make_unique<Para>(std::u16string());
    para->parameter.db = db;
    return para;
}

class ParaJobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kvztest::makeTempDir("kvz-pjob");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A Para with tracing at `level` into dir_/trace.txt.
    std::unique_ptr<Para> tracing(int32_t level) {
        // Level and folder go in before set_tracefile, which decides at once whether to open: with
        // level 0 neither a file nor a channel port comes about, with 60 both do.
        auto para = newPara(kestel::DB_BACKINT);
        para->parameter.trace = level;
        para->workdir = kvz::widen(dir_.string());
        para->set_tracefile(kvz::widen(trace().string()));
        return para;
    }
    fs::path trace() const { return dir_ / "trace.txt"; }

    // clock_ must stand before installed_, which is built from it and, by reverse order of
    // destruction, goes away first.
    kvz::FastClock clock_;
    kvz::ScopedClock installed_{clock_};
    fs::path dir_;
};

}  // namespace

TEST_F(ParaJobTest, ConnectionsOfOneRunShareTheJobMutex) {
    // Run keys of their own, so that other tests' entries of the process table do not meet these.
    const int32_t run = 710001, other = 710002;
    auto first = newPara(kestel::DB_BACKINT);
    // Nobody has joined under this key yet, so joinJob answers false, but the object still gets a
    // mutex and an entry that findJob can return.
    EXPECT_FALSE(first->joinJob(run));
    ASSERT_TRUE(first->job_mutex);
    EXPECT_EQ(first->findJob(run), first.get());
    EXPECT_EQ(first->findJob(other), nullptr);

    struct Case {
        const char* name;
        int32_t db, runKey;
        bool known, sharesFirst;
    };
    // known is the answer of joinJob, sharesFirst whether the mutex is the first connection's. The
    // two can differ: the BLAPI object joins run 710001, is told false, and yet gets the same
    // mutex.
    const std::vector<Case> cases = {
        {"same run", kestel::DB_BACKINT, run, true, true},
        {"same run, BLAPI: never known", kestel::DB_BLAPI, run, false, true},
        {"another run", kestel::DB_BACKINT, other, false, false},
    };
    std::vector<std::unique_ptr<Para>> joined;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto para = newPara(c.db);
        EXPECT_EQ(para->joinJob(c.runKey), c.known);
        ASSERT_TRUE(para->job_mutex);
        EXPECT_EQ(para->job_mutex == first->job_mutex, c.sharesFirst);
        EXPECT_EQ(para->findJob(c.runKey), para.get());
        joined.push_back(std::move(para));
    }

    // The first connection ends; a later one of the run gets the mutex the run still has.
    const auto runMutex = first->job_mutex;
    // The copy in runMutex keeps the mutex alive, so the comparison below cannot be met by a new
    // one at a reused address. The run itself lives on through the entries in joined, hence true
    // from joinJob.
    first.reset();
    auto later = newPara(kestel::DB_BACKINT);
    EXPECT_TRUE(later->joinJob(run));
    EXPECT_EQ(later->job_mutex, runMutex);

    // leaveJob gives up the object's mutex as well as its entry. The object stays usable for the
    // lookups that follow, which find nothing once the others are destroyed too.
    later->leaveJob();
    EXPECT_FALSE(later->job_mutex);
    joined.clear();  // destruction leaves the table
    EXPECT_EQ(later->findJob(run), nullptr);
    EXPECT_EQ(later->findJob(other), nullptr);
}

TEST_F(ParaJobTest, WithoutTraceNothingIsWrittenAndNoReceiverRuns) {
    auto para = tracing(0);
    EXPECT_FALSE(para->trace_file.isOpen());
    EXPECT_EQ(para->getTracePort(), 0);
    EXPECT_FALSE(para->traceReceiver());
    EXPECT_FALSE(para->trace_receiver.running());
    para->writeTrace("a line");
    para->writeTraceFrame("a frame");
    para->dumpErrorLog();
    para.reset();
    EXPECT_FALSE(fs::exists(trace()));
    // The test with level 60 sleeps 2000 ms in all by this clock; without a receiver no sleep is
    // allowed.
    EXPECT_EQ(clock_.sleeps(), 0);
}

TEST_F(ParaJobTest, HandlerLinesLogLinesAndLibraryFramesShareTheTraceFile) {
    auto para = tracing(60);
    ASSERT_TRUE(para->trace_file.isOpen());
    ASSERT_TRUE(para->trace_channel.isOk());
    EXPECT_EQ(para->getTracePort(), para->trace_channel.getPort());
    EXPECT_NE(para->getTracePort(), 0);

    // What the init handler does once the trace file is open.
    ASSERT_TRUE(para->log);
    EXPECT_EQ(para->log->verbosity(), 60);
    para->log->attach(para->trace_file.name(), para->trace_file);
    para->log->setVerbosity(para->parameter.trace);
    ASSERT_TRUE(para->traceReceiver());
    EXPECT_TRUE(para->trace_receiver.running());

    para->writeTrace("handler line");
    para->writeTrace(std::u16string(u"wide handler line"));
    para->log->log(std::make_unique<LOG_Message>(1, 60, u"log line"));
    {
        // The library's end of the channel, on the port the ConfigMessage carries.
        ZOLT_TraceConnection sender(para->getTracePort());
        ASSERT_TRUE(sender.isOk());
        for (int i = 0; i < 20; ++i) EXPECT_GT(sender.send("library frame " + std::to_string(i)), 0);
    }
    para.reset();  // stops and joins the receiver, then closes the file

    const std::vector<std::string> got = lines(trace());
    EXPECT_GE(indexOf(got, "handler line"), 0);
    EXPECT_GE(indexOf(got, "wide handler line"), 0);
    EXPECT_GE(indexOf(got, "KESTEL: log line"), 0);
    // Starting at -1 makes a missing frame fail as well: its position -1 is not greater than
    // previous. Each frame must come after the one before it, while other lines may stand between
    // them.
    int previous = -1;
    for (int i = 0; i < 20; ++i) {
        const int at = indexOf(got, "library frame " + std::to_string(i));
        ASSERT_GT(at, previous) << i;
        previous = at;
    }
    const std::string end = okr_message_prefix() + "1213I: Program ended with code = '0'";
    // The end line must follow the last frame, which holds only if the receiver has written
    // everything before the file is closed.
    EXPECT_GT(indexOf(got, end), previous);
    EXPECT_EQ(got.back(), end);
    EXPECT_EQ(clock_.slept(), std::chrono::milliseconds(2000));
}

TEST_F(ParaJobTest, ABadFrameEndsTheReceiverAndTheJobGoesOn) {
    auto para = tracing(60);
    ASSERT_TRUE(para->traceReceiver());
    auto raw = kvz::os::Socket::connect("127.0.0.1", static_cast<uint16_t>(para->getTracePort()));
    // Each frame is a magic word of four bytes, a length of four and the text: length 2 for ok, 5
    // for later. The last frame is well formed and still must stay unread, because the receiver
    // stops at the one before it.
    const unsigned char frames[] = {
        0xAF, 0xBE, 0xAD, 0xDE, 2, 0, 0, 0, 'o', 'k',                 // a good frame
        0x78, 0x56, 0x34, 0x12, 2, 0, 0, 0, 'n', 'o',                 // wrong magic word
        0xAF, 0xBE, 0xAD, 0xDE, 5, 0, 0, 0, 'l', 'a', 't', 'e', 'r',  // never read
    };
    raw.sendAll(frames, sizeof frames);
    para->writeTrace("job goes on");
    para.reset();
    const std::vector<std::string> got = lines(trace());
    EXPECT_GE(indexOf(got, "ok"), 0);
    EXPECT_EQ(indexOf(got, "no"), -1);
    EXPECT_EQ(indexOf(got, "later"), -1);
    EXPECT_GE(indexOf(got, "job goes on"), 0);
}

// SRV2.opt and the vlqierror.log of the working directory are never created, so the dump must name
// them at their place in the order with an error line and carry on.
TEST_F(ParaJobTest, ErrorLogDumpCopiesTheJobsFilesInOrder) {
    const fs::path api = dir_ / "api";
    const fs::path logs = dir_ / "logs";
    fs::create_directories(api);
    fs::create_directories(logs);
    std::ofstream(dir_ / "in.lst") << "/data/a\n";
    std::ofstream(dir_ / "initSID.utl") << "SERVER SRV1\n";
    std::ofstream(api / "SRV1.opt") << "servername SRV1\n";
    std::ofstream(logs / "vlqierror.log") << "api failure\n";

    struct Case {
        const char* name;
        std::string vlqiLog;  // "" for none: the error log is looked for in workdir
        std::vector<std::string> copied;
    };
    const std::vector<Case> cases = {
        {"storage API log folder",
         logs.string(),
         {(dir_ / "in.lst").string(), (dir_ / "initSID.utl").string(), (api / "SRV1.opt").string(),
          (api / "SRV2.opt").string(), (logs / "vlqierror.log").string()}},
        {"working directory",
         "",
         {(dir_ / "in.lst").string(), (dir_ / "initSID.utl").string(), (api / "SRV1.opt").string(),
          (api / "SRV2.opt").string(), (dir_ / "vlqierror.log").string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto para = tracing(60);
        para->parameter.in_file = kvz::widen((dir_ / "in.lst").string());
        para->parameter.profile = kvz::widen((dir_ / "initSID.utl").string());
        para->vlqi_config = kvz::widen((api / "vrq.cfg").string());
        para->vlqi_log = kvz::widen(c.vlqiLog);
        // The lower-case srv1 leads to SRV1.opt, looked for in the folder of vlqi_config; vrq.cfg
        // itself does not exist and is not among the files named.
        para->parameter.servers.push_back(std::make_unique<kestel::Vornserver>("srv1"));
        para->parameter.servers.push_back(std::make_unique<kestel::Vornserver>("srv2"));
        para->dumpErrorLog();
        para->trace_file.close();

        const std::vector<std::string> got = lines(trace());
        std::vector<std::string> named;
        for (const auto& l : got) {
            // Both heads end with the opening quote. For Begin of File: 'x' the line has 18
            // characters and the head 16, so 18 - 16 - 1 leaves the one character x without its
            // closing quote.
            for (const std::string& head :
                 {std::string("Begin of File: '"), std::string("Error (2) opening File: '")})
                if (l.rfind(head, 0) == 0) named.push_back(l.substr(head.size(), l.size() - head.size() - 1));
        }
        // The whole list must match, so the second case also needs the trace file to start afresh,
        // without the names from the first.
        EXPECT_EQ(named, c.copied);
        EXPECT_GE(indexOf(got, "   1: SERVER SRV1"), 0);
        EXPECT_GE(indexOf(got, "   1: servername SRV1"), 0);
        EXPECT_EQ(indexOf(got, "   1: api failure") >= 0, !c.vlqiLog.empty());
    }
}
