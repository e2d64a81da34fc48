// Performance records, byte for byte, as a recorder on 127.0.0.1 receives them.
#include "service/core/perf-records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "framework/log/message-catalog.h"
#include "platform/os/clock.h"
#include "service/core/para.h"
#include "service/core/service-state.h"
#include "tests/support/fast-clock.h"
#include "tests/support/library-peer.h"
#include "tests/support/norvista-recorder.h"
#include "tests/support/scoped-utc.h"
#include "tests/support/wait.h"

using kestel::Fileinfo;
using kestel::Para;

namespace {

// Runs jobs against a recorder that listens on a local port. The clock is set to 100 seconds after
// kStart, which is where the 100 in the expected records comes from.
class PerfRecordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_.setWall(std::chrono::system_clock::from_time_t(kStart + 100));
        useToolsHost("127.0.0.1", recorder_.port());
    }
    // serviceState() is shared by the whole process, so the tools host is taken away again;
    // otherwise the job of a later test could try to reach a recorder that is gone.
    void TearDown() override { useToolsHost("", 0, false); }

    static void useToolsHost(const std::string& host, int32_t port, bool given = true) {
        kestel::serviceState().toolsHost = host;
        kestel::serviceState().toolsGiven = given;
        kestel::serviceState().setMonitorPort(port);
    }

    // A backup job connected to the recorder.
    std::unique_ptr<Para> job(int32_t function = kestel::FUNCTION_BACKUP) {
        auto para = std::make_unique<Para>(std::u16string());
        para->parameter.db = kestel::DB_BACKINT;
        para->parameter.bi_function = function;
        para->start_time = kStart;
        EXPECT_EQ(para->init_perf_mon_socket(), 0);
        // Wait until the recorder has the connection, since the tests address it as number 0.
        EXPECT_TRUE(recorder_.waitConnections(1));
        return para;
    }

    // The reference points to the object owned by the list's unique_ptr, so it stays good when the
    // list grows. total_bytes and num_objects rise whatever the state, even for files that will
    // not be transferred.
    Fileinfo& add(Para& para, std::vector<std::unique_ptr<Fileinfo>>& list, const std::u16string& name,
                  double size, int32_t state) {
        auto f = std::make_unique<Fileinfo>();
        f->setfilename(name);
        f->size = size;
        f->state = state;
        f->number = static_cast<int32_t>(list.size()) + 1;
        list.push_back(std::move(f));
        para.total_bytes += size;
        ++para.num_objects;
        return *list.back();
    }

    // What the recorder has once `bytes` bytes have arrived.
    std::string received(size_t bytes) {
        EXPECT_TRUE(recorder_.waitFor(0, bytes));
        return recorder_.received(0);
    }

    static constexpr std::time_t kStart = 1767323045;  // 2026-01-02 03:04:05 UTC
    kvz::FastClock clock_;
    kvz::ScopedClock installed_{clock_};
    kvztest::NorvistaRecorder recorder_;
};

}  // namespace

TEST_F(PerfRecordsTest, StatRecordOfABackup) {
    auto para = job();
    kestel::Parameter& p = para->parameter;
    p.sid = u"SID";
    p.bi_backup = kestel::BACKUP_FULL;
    p.bi_type = kestel::TYPE_FILE_ONLINE;
    p.bi_request = kestel::REQUEST_NEW;
    p.bid = u"SAP___2601020304";
    p.rl_compression = 1;
    p.max_sessions = 2;
    // A leftover total that sending the stat record must set back to 0.
    para->transfer_total = 99;
    // The sizes 100 + 250 give the 350 in the record; the two 2s after it are the sessions and the
    // number of objects.
    add(*para, para->backup_list, u"a", 100, kestel::STATE_WAITING_BACKUP);
    add(*para, para->backup_list, u"b", 250, kestel::STATE_WAITING_BACKUP);
    EXPECT_EQ(para->send_perf_stat(), 0);
    const std::string expected =
        "stat\n1.2\nSID\nbackup\noracle\n3.2.0.6\nfull\nonline\ndata\nSAP___"
        "2601020304\n1767323045\non\n350\n2\n2\n"
        "a\n100\nb\n250\n\n";
    EXPECT_EQ(received(expected.size()), expected);
    EXPECT_EQ(para->transfer_total, 0);
}

TEST_F(PerfRecordsTest, StatRecordOfARestoreListsTheObjectsToRestore) {
    auto para = job(kestel::FUNCTION_RESTORE);
    add(*para, para->restore_list, u"r1", 10, kestel::STATE_WAITING_RESTORE);
    add(*para, para->restore_list, u"parked", 20, kestel::STATE_PARKED);
    add(*para, para->restore_list, u"r2", 30, kestel::STATE_WAITING_RESTORE);
    // add() has counted three objects, so the count is set back to the two that will be restored.
    // The byte total stays 10 + 20 + 30 = 60 and still includes the parked file, which the list at
    // the end of the record leaves out.
    para->num_objects = 2;
    EXPECT_EQ(para->send_perf_stat(), 0);
    const std::string expected =
        "stat\n1.2\nno_Sid\nrestore\noracle\n3.2.0.6\nother\nother\nother\n\n1767323045\noff\n60\n-1\n2\n"
        "r1\n10\nr2\n30\n\n";
    EXPECT_EQ(received(expected.size()), expected);
}

TEST_F(PerfRecordsTest, DynRecords) {
    auto para = job();
    Fileinfo& a = add(*para, para->backup_list, u"a", 20, kestel::STATE_IN_BACKUP);
    Fileinfo& b = add(*para, para->backup_list, u"b", 30, kestel::STATE_IN_BACKUP);
    std::string expected = "dyn\n1.0\n0\n0\n-1\n\n";  // nothing done yet
    EXPECT_EQ(para->send_perf_dyn(), 0);
    // 100 bytes in 100 seconds is 1 byte per second. With 50 bytes in all, 50 - 100 = -50 bytes
    // remain, hence an estimate of -50 seconds; the sign is not clipped.
    para->progress_bytes = 100;  // 100 s after the start, 50 bytes in all
    expected += "dyn\n1.0\n0\n0\n-50\n\n";
    EXPECT_EQ(para->send_perf_dyn(), 0);
    // The finished count, the finished bytes and the number of the file now appear. The number is
    // sent once and is absent from later records.
    a.state = kestel::STATE_SAVED;
    expected += "dyn\n1.0\n1\n20\n-50\n1\n\n";
    EXPECT_EQ(para->send_perf_dyn(), 0);
    b.state = kestel::STATE_SAVED;
    expected += "dyn\n1.0\n2\n50\n-50\n2\n\n";  // only the newly finished number
    EXPECT_EQ(para->send_perf_dyn(), 0);
    // 0.001 bytes in 100 seconds would need about 5,000,000 seconds for 50 bytes, some 58 days, so
    // the estimate becomes -1.
    para->progress_bytes = 0.001;  // an estimate beyond 30 days is unknown
    expected += "dyn\n1.0\n2\n50\n-1\n\n";
    EXPECT_EQ(para->send_perf_dyn(), 0);
    EXPECT_EQ(received(expected.size()), expected);
}

TEST_F(PerfRecordsTest, DynRecordsOfTheLibraryInterfaceKeepARunningTotal) {
    auto para = job();
    para->parameter.db = kestel::DB_BLAPI;
    Fileinfo& a = add(*para, para->backup_list, u"a", 100, kestel::STATE_SAVED);
    a.reported = 1;
    EXPECT_EQ(para->send_perf_dyn(), 0);
    EXPECT_EQ(para->send_perf_dyn(), 0);
    EXPECT_EQ(para->send_perf_stat(), 0);  // sets the total back
    // Each dyn record adds the finished 100 bytes to transfer_total again, which gives 100 and
    // then 200.
    const std::string before = "dyn\n1.0\n1\n100\n-1\n\ndyn\n1.0\n1\n200\n-1\n\n";
    EXPECT_EQ(received(before.size()).substr(0, before.size()), before);
    EXPECT_EQ(para->transfer_total, 0);
    EXPECT_EQ(para->send_perf_dyn(), 0);
    const std::string last = "dyn\n1.0\n1\n100\n-1\n\n";
    // Waiting for the ending avoids spelling out the stat record in between. The text cannot match
    // too early, because what has already arrived goes beyond the first record with 100.
    EXPECT_TRUE(kvztest::waitUntil([&] { return recorder_.received(0).ends_with(last); }))
        << recorder_.received(0);
}

TEST_F(PerfRecordsTest, OtherRecords) {
    // The info records carry a local time, so the zone has to be UTC: 03:04:05 plus 100 seconds is
    // 03:05:45.
    kvztest::ScopedUtc utc;
    auto para = job();
    add(*para, para->backup_list, u"a", 1, kestel::STATE_IN_BACKUP);
    add(*para, para->backup_list, u"b", 2, kestel::STATE_IN_BACKUP);
    std::vector<const Fileinfo*> objects{para->backup_list[0].get(), para->backup_list[1].get()};
    EXPECT_EQ(para->send_perf_agentinfostart(3, u"SRV1", objects), 0);
    EXPECT_EQ(para->send_perf_agentinfostop(3), 0);
    // The file name is looked up to give its number, 2 for "b"; a name not in the list is sent as
    // -1.
    EXPECT_EQ(para->send_perf_agent(3, u"b", 10, 20), 0);
    EXPECT_EQ(para->send_perf_agent(3, u"unknown", 10, 20), 0);
    EXPECT_EQ(para->send_perf_info(0, std::string("an error")), 0);
    // The accented character leaves as the single byte 0xe9, not as UTF-8.
    EXPECT_EQ(para->send_perf_info(-1, std::u16string(u"wide \u00e9")), 0);
    EXPECT_EQ(para->send_perf_fin(), 0);
    const std::string expected =
        "agentinfo\n1.2\n3\nstart\n100\nSRV1\n1\n2\n\n"
        "agentinfo\n1.0\n3\nstop\n\n"
        "file\n1.2\n3\n100\n2\n10\n20\n-1\n\n"
        "file\n1.2\n3\n100\n-1\n10\n20\n-1\n\n"
        "info\n1.0\n0\n03:05:45\nan error\n\n"
        "info\n1.0\n-1\n03:05:45\nwide \xe9\n\n"
        "fin\n1.0\n100\n";
    // Wait for the closing before comparing, so that nothing can still be on its way.
    EXPECT_TRUE(recorder_.waitClosed(0));
    EXPECT_EQ(recorder_.received(0), expected);
    // Closed: later records send nothing.
    EXPECT_EQ(para->send_perf_dyn(), 0);
    EXPECT_EQ(para->send_perf_fin(), 0);
    EXPECT_EQ(recorder_.connections(), 1u);
}

TEST_F(PerfRecordsTest, OpeningTheConnection) {
    struct Case {
        const char* name;
        std::string host;
        bool given;
        bool port;
        // 0 when connected or when no tools host is configured, 1 when one is given but cannot be
        // used.
        int32_t result;
        size_t connections;
    };
    const std::vector<Case> cases = {
        {"no tools host", "", false, true, 0, 0},
        {"monitor port unknown", "127.0.0.1", true, false, 1, 0},
        {"tools host 0.0.0.0", "0.0.0.0", true, true, 1, 0},
        {"connected", "127.0.0.1", true, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvztest::NorvistaRecorder recorder;
        useToolsHost(c.host, c.port ? recorder.port() : 0, c.given);
        Para para{std::u16string()};
        para.parameter.bi_function = kestel::FUNCTION_BACKUP;
        EXPECT_EQ(para.init_perf_mon_socket(), c.result);
        EXPECT_EQ(para.parameter.perf_connected, c.connections);
        EXPECT_EQ(para.send_perf_dyn(), 0);
        if (c.connections > 0) {
            // The first byte proves that the recorder has taken the connection; counting before
            // that could still see 0.
            EXPECT_TRUE(recorder.waitFor(0, 1));
        }
        EXPECT_EQ(recorder.connections(), c.connections);
    }
}

TEST_F(PerfRecordsTest, AReceiverThatGoesAwayFailsOnceThenNothingIsSent) {
    auto para = job();
    recorder_.resetAll();
    ASSERT_TRUE(para->perf_socket.waitReadable(kvztest::hangGuardMs()));  // the reset has arrived
    // The first send after the reset reports 1 and drops the socket. From then on the job counts
    // as not connected, and further sends return 0 without sending.
    EXPECT_EQ(para->send_perf_dyn(), 1);
    EXPECT_EQ(para->parameter.perf_connected, 0);
    EXPECT_FALSE(para->perf_socket.valid());
    EXPECT_EQ(para->send_perf_dyn(), 0);
    EXPECT_EQ(para->send_perf_fin(), 0);
}

TEST_F(PerfRecordsTest, DestructionSendsTheFinalRecordUnlessSent) {
    for (uint8_t finalSent : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(finalSent));
        kvztest::NorvistaRecorder recorder;
        useToolsHost("127.0.0.1", recorder.port());
        {
            Para para{std::u16string()};
            para.start_time = kStart;
            ASSERT_EQ(para.init_perf_mon_socket(), 0);
            // Stands for a final record sent earlier; the destructor then closes the connection
            // without sending, so the recorder sees no bytes.
            para.final_sent = finalSent;
        }
        ASSERT_TRUE(recorder.waitClosed(0));
        EXPECT_EQ(recorder.received(0), finalSent ? "" : "fin\n1.0\n100\n");
    }
}

TEST_F(PerfRecordsTest, AFailedFinalRecordWarnsTheLibrary) {
    auto [peer, serviceEnd] = kvztest::LibraryPeer::loopbackPair();
    {
        // The inner scope ends para while peer lives on, so the warning sent from the destructor
        // can still be read below.
        Para para(std::move(serviceEnd));
        para.connected = 1;
        ASSERT_EQ(para.init_perf_mon_socket(), 0);
        ASSERT_TRUE(recorder_.waitConnections(1));
        recorder_.resetAll();
        ASSERT_TRUE(para.perf_socket.waitReadable(kvztest::hangGuardMs()));  // the reset has arrived
    }
    EXPECT_EQ(
        kvztest::describeFrames(peer.all(200)),
        std::vector<std::string>{"log 169 " + okr_message_prefix() +
                                 "1223W: Problem during send of performance data to Norvista occurred.\\n"});
}
