// The library's reports while a job runs and its Stop_OK at the end, on a job's own
// dispatcher with a scripted library peer and a performance recorder.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "framework/log/message-catalog.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "service/core/config-file.h"
#include "tests/service/handlers/job-fixture.h"
#include "tests/support/text-count.h"
#include "tests/support/wait.h"

using kvztest::LibraryPeer;

namespace {

const std::string P = okr_message_prefix();
const std::string kPerfWarning =
    "log 169 " + P + "1223W: Problem during send of performance data to Norvista occurred.\\n";

ProgressMessage progress(const std::u16string& name, double bytes, double total, uint32_t start = 0,
                         uint32_t end = 0) {
    ProgressMessage m;
    m.setFilename(name);
    m.setBytes(bytes);
    m.setTotalSize(total);
    m.setStartTime(start);
    m.setEndTime(end);
    return m;
}

class RunReportTest : public kvztest::DirectJob {
  public:
    // The performance records received so far, once `record` has arrived.
    std::string records(const std::string& record) {
        EXPECT_TRUE(norvista_.waitForText(0, record));
        return norvista_.received(0);
    }
    kestel::Fileinfo& object(size_t i) { return *para_->backup_list.at(i); }
};

TEST_F(RunReportTest, ErrorsStopTheJobOnce) {
    server(u"SRV1", 3);
    waitingObjects(1, 10);
    ASSERT_EQ(deliver([] {
                  ErrorMessage m;
                  m.setText(u"tape on fire");
                  return m;
              }()),
              0);
    EXPECT_EQ(sent(),
              (std::vector<std::string>{
                  "log 150 /data/o1",
                  "log 161 " + P + "1215I: Average transmission rate was 0.000 GB/h (0.000 MB/sec).\\n",
                  "stop 2"}));
    ASSERT_EQ(deliver(ErrorMessage()), 0);
    EXPECT_EQ(sent(), std::vector<std::string>{});
}

// Each report carries the object's bytes so far; the job's byte count grows by the increase.
TEST_F(RunReportTest, ProgressBooksBytesTimesAndSizes) {
    struct Case {
        const char* what;
        int32_t db;
        int32_t session;          // of the object's record
        const char* fileSession;  // in the "file" record
    };
    for (const Case& c :
         {Case{"BACKINT", kestel::DB_BACKINT, 2, "2"}, Case{"BLAPI", kestel::DB_BLAPI, 0, "1"}}) {
        SCOPED_TRACE(c.what);
        para_->backup_list.clear();
        para_->progress_reported.clear();
        para_->progress_bytes = 0;
        para_->parameter.db = c.db;
        waitingObjects(1, 10);
        object(0).session = c.session;

        ASSERT_EQ(deliver(progress(u"/data/o1", 5, 10, 111, 222)), 0);
        EXPECT_EQ(para_->progress_bytes, 5);
        EXPECT_EQ(object(0).start_time, 0);
        EXPECT_EQ(object(0).end_time, 0);
        EXPECT_EQ(object(0).size, c.db == kestel::DB_BLAPI ? 5 : 10);
        const std::string first = std::string("file\n1.2\n") + c.fileSession + "\n0\n1\n5\n0\n-1\n\n";
        EXPECT_NE(records(first).find(first), std::string::npos) << norvista_.received(0);

        ASSERT_EQ(deliver(progress(u"/data/o1", 10, 10, 111, 222)), 0);
        EXPECT_EQ(para_->progress_bytes, 10);
        EXPECT_EQ(object(0).start_time, 111);
        EXPECT_EQ(object(0).end_time, 222);
        EXPECT_EQ(object(0).size, 10);

        // A report of fewer bytes (the object started again) adds nothing.
        ASSERT_EQ(deliver(progress(u"/data/o1", 4, 10)), 0);
        EXPECT_EQ(para_->progress_bytes, 10);
    }
    // An object the job does not know: no record changes, the "file" record names no session.
    para_->parameter.db = kestel::DB_BACKINT;
    ASSERT_EQ(deliver(progress(u"/data/other", 7, 100)), 0);
    EXPECT_EQ(para_->progress_bytes, 17);
    EXPECT_NE(records("file\n1.2\n0\n0\n-1\n7\n").find("file\n1.2\n0\n0\n-1\n7\n0\n-1\n\n"),
              std::string::npos);
    EXPECT_EQ(sent(), std::vector<std::string>{});
    EXPECT_EQ(para_->rc, 0);
}

TEST_F(RunReportTest, TraceTextGoesToTheTraceFileWhileTracing) {
    const std::string file = (dir_ / "trace.txt").string();
    ASSERT_TRUE(para_->trace_file.open(file, false));
    for (int32_t level : {50, 0}) {
        para_->parameter.trace = level;
        TraceMessage m;
        m.setText(u"library line at " + kvz::widen(std::to_string(level)));
        ASSERT_EQ(deliver(m), 0);
    }
    const std::string text = kvztest::readFile(file);
    EXPECT_NE(text.find("library line at 50\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("library line at 0"), std::string::npos) << text;
    EXPECT_EQ(sent(), std::vector<std::string>{});
}

TEST_F(RunReportTest, InfoAndOpenReports) {
    InfoMessage info;
    info.setText(u"library info");
    ASSERT_EQ(deliver(info), 0);
    const std::string r = records("library info");
    EXPECT_EQ(r.rfind("info\n1.0\n-1\n12:00:07\nlibrary info\n\n", 0), 0u) << r;

    OpenMessage open;
    open.setText(u"opened");
    ASSERT_EQ(deliver(open), 0);

    // Without a performance connection an info report sends nothing and warns of nothing.
    para_->perf_socket.close();
    ASSERT_EQ(deliver(info), 0);
    EXPECT_EQ(sent(), std::vector<std::string>{});
    EXPECT_EQ(para_->rc, 0);
    EXPECT_EQ(norvista_.received(0), r);
}

// Norvista gone in the middle of the job: one warning, the job goes on without records.
TEST_F(RunReportTest, ALostPerformanceConnectionWarnsOnce) {
    waitingObjects(1, 10);
    norvista_.resetAll();
    ASSERT_TRUE(para_->perf_socket.waitReadable(kvztest::hangGuardMs()));  // the reset has arrived
    ASSERT_EQ(deliver(progress(u"/data/o1", 5, 10)), 0);
    ASSERT_EQ(deliver(progress(u"/data/o1", 10, 10)), 0);
    InfoMessage info;
    info.setText(u"more");
    ASSERT_EQ(deliver(info), 0);
    EXPECT_EQ(sent(), std::vector<std::string>{kPerfWarning});
    EXPECT_EQ(para_->rc, 1);
    EXPECT_EQ(para_->progress_bytes, 10);
}

// Stop_OK ends the job: its end time, one "fin" record, and the configuration file unless the
// job failed.
// A job that stopped with an object it did not save failed, whatever its code was before.
TEST_F(RunReportTest, StopOkWritesTheConfigurationFileUnlessTheJobFailed) {
    struct Case {
        int32_t rc;
        bool objectLost;  // the stop found an object not saved
    };
    const Case cases[] = {{0, false}, {1, false}, {2, false}, {1, true}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const int32_t rc = cases[i].rc;
        SCOPED_TRACE(testing::Message() << rc << (cases[i].objectLost ? " lost" : ""));
        TearDown();
        SetUp();
        ASSERT_TRUE(norvista_.waitConnections(i + 1));
        const size_t connection = i;  // one per job
        server(u"SRV1", 1).setPasswd(u"s3cret");
        para_->rc = rc;
        if (cases[i].objectLost) {
            waitingObjects(1);
            para_->sendStop(0);
            ASSERT_EQ(sent().back(), "stop 2");
        }
        const bool failed = rc == 2 || cases[i].objectLost;
        clock_.advance(std::chrono::seconds(90));
        ASSERT_EQ(deliver(Stop_OK_Message()), 0);
        EXPECT_EQ(para_->final_sent, 1);
        EXPECT_EQ(para_->end_time, para_->start_time + 90);
        EXPECT_EQ(sent(), std::vector<std::string>{});
        const std::string zuq = kvztest::readFile((dir_ / "initSID.zuq").string());
        if (failed) {
            EXPECT_TRUE(zuq.empty());
        } else {
            const kestel::ZuqDecoded decoded = kestel::decodeZuq(zuq);
            ASSERT_EQ(decoded.contents.records.size(), 1u);
            EXPECT_EQ(decoded.contents.records[0].servername, "SRV1");
        }
        para_.reset();  // the job's end sends no second "fin"
        ASSERT_TRUE(norvista_.waitClosed(connection));
        EXPECT_EQ(kvztest::occurrences(norvista_.received(connection), "fin\n1.0\n"), 1u)
            << norvista_.received(connection);
    }
}

}  // namespace
