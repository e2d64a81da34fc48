// The restore reply chain on a real dispatcher, with a scripted library peer on loopback
// and a performance recorder.
#include "service/handlers/restore-ok-handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/log/message-catalog.h"
#include "framework/msg/message-dispatcher.h"
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"
#include "platform/os/clock.h"
#include "service/core/job-control.h"
#include "service/core/para.h"
#include "service/core/service-state.h"
#include "service/handlers/reply-handlers.h"
#include "tests/support/fast-clock.h"
#include "tests/support/library-peer.h"
#include "tests/support/norvista-recorder.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using kestel::Fileinfo;
using kestel::Para;
using kvztest::LibraryPeer;

namespace {

const std::string P = okr_message_prefix();

// A Restore_OK whose index travels as a text.
class TextIndexRestoreOk : public OKR_OneTextMessage<TextIndexRestoreOk, 209> {};

// Stands up a job that is past its opening and its inquiry. entries() fills the object lists,
// firstRequest() hands out a request without sending it, and reply() plays the library's answer
// through the real socket and dispatcher on the test's own thread. The peer therefore sees just
// the frames that the replies cause.
class RestoreChainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kvztest::makeTempDir("kvz-restore-ok");
        kestel::serviceState().toolsHost = "127.0.0.1";
        kestel::serviceState().toolsGiven = true;
        // Set before init_perf_mon_socket() is called at the end of SetUp, which has to find the
        // recorder's port in place.
        kestel::serviceState().setMonitorPort(recorder_.port());
        auto [peer, serviceEnd] = LibraryPeer::loopbackPair();
        peer_ = std::make_unique<LibraryPeer>(std::move(peer));
        para_ = std::make_unique<Para>(std::move(serviceEnd));
        Para& p = *para_;
        p.connected = 1;
        p.parameter.db = kestel::DB_BACKINT;
        p.parameter.bi_function = kestel::FUNCTION_RESTORE;
        p.start_time = std::chrono::system_clock::to_time_t(clock_.wallNow());
        const std::u16string configfile = kvz::widen((dir_ / "initSID.zuq").string());
        {
            // An earlier job kept the server's password in the configuration file.
            Para earlier{std::u16string()};
            // This job lives only for the block: the file has been saved and the job destroyed
            // before para_ loads it.
            earlier.parameter.configfile = configfile;
            earlier.parameter.servers.push_back(
                std::make_unique<kestel::Vornserver>(std::u16string(u"SRV1")));
            earlier.setVornPassword(u"SRV1", u"s3cret");
            ASSERT_EQ(earlier.savezuqfile(0), 0);
        }
        // Name and node are given here but no password, so the s3cret expected later in a
        // RestoreMessage can only come from the loaded file.
        auto server = std::make_unique<kestel::Vornserver>(std::u16string(u"SRV1"));
        server->node = u"NODE1";
        p.parameter.servers.push_back(std::move(server));
        p.parameter.configfile = configfile;
        ASSERT_EQ(p.loadzuqfile(), 0);
        ASSERT_EQ(p.getVornPassword(u"SRV1"), u"s3cret");
        ASSERT_TRUE(p.trace_file.open((dir_ / "trace.txt").string(), false));
        p.log->attach((dir_ / "trace.txt").string(), p.trace_file);
        kestel::registerReplyHandlers(dispatcher_, p);
        ASSERT_EQ(p.init_perf_mon_socket(), 0);
    }
    void TearDown() override {
        // The job goes first, while the directory that holds its open trace file still exists.
        para_.reset();
        kestel::serviceState().toolsHost.clear();
        kestel::serviceState().toolsGiven = false;
        kestel::serviceState().setMonitorPort(0);
        fs::remove_all(dir_);
    }

    // Objects of one backup stored together in stored object `sequence`: each requested with
    // any backup id and reported by the library's inquiry.
    void entries(int count, int32_t sequence) {
        for (int i = 0; i < count; ++i) {
            // objects_ runs on across calls, so names never repeat within a test: entries(8, 1)
            // makes f1 to f8, and a following entries(8, 2) makes f9 to f16.
            const std::u16string name = u"/data/f" + kvz::widen(std::to_string(++objects_));
            auto requested = std::make_unique<Fileinfo>();
            requested->setfilename(name);
            requested->setBID(u"#NULL");
            requested->setTargetname(u"/target");
            ASSERT_TRUE(para_->addFileinfo(std::move(requested)));
            auto inquired = std::make_unique<Fileinfo>();
            inquired->setfilename(name);
            inquired->setBID(u"SAP___2601020304_SRV1@MDB#0500000 00000");
            inquired->setServer(u"SRV1");
            inquired->setMgmtclass(u"MDB");
            inquired->copy = 1;
            inquired->size = 10;
            inquired->sequence = sequence;
            inquired->request_index = sequence;
            ASSERT_TRUE(para_->addInquiredObject(std::move(inquired)));
        }
    }

    // The first request of a session, as the inquiry's reply hands it out.
    int32_t firstRequest(int32_t session) {
        // The list is built on the first call only; a call for a second session continues from the
        // files already handed out instead of starting over.
        if (para_->restore_list.empty()) para_->genrestorelist();
        Fileinfo slots[8];
        std::u16string server;
        EXPECT_GT(para_->getNextRestoreFiles(slots, server, session, -1), 0);
        // Nothing is sent here, so the session and the index are counted by hand. The old
        // stream_index is returned: 0 for the first request, 1 for the next.
        ++para_->sessions;
        return para_->stream_index++;
    }

    // The library's Restore_OK for a request, dispatched on the service's side.
    int32_t reply(int32_t index) {
        Restore_OK_Message ok;
        ok.setIdx(index);
        // Sent before dispatch() is called, as both run on one thread and dispatch() reads the
        // message from the other end of the pair.
        peer_->send(ok);
        return dispatcher_.dispatch(para_->portal.fd());
    }

    std::string trace() {
        std::ifstream in(dir_ / "trace.txt");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // Declared ahead of installed_, which refers to it: members are built in this order and
    // destroyed in reverse, so the clock outlasts its installation.
    kvz::FastClock clock_;
    kvz::ScopedClock installed_{clock_};
    kvztest::NorvistaRecorder recorder_;
    fs::path dir_;
    std::unique_ptr<LibraryPeer> peer_;
    std::unique_ptr<Para> para_;
    OKR_MessageDispatcher dispatcher_;
    int objects_ = 0;
};

// Both rates are matched to three decimals. The line end is expected as a backslash and the letter
// n, two characters, not as a real line break.
std::string summaryLine(const std::string& gb = "0.000") {
    return "log 161 " + P + "1215I: Average transmission rate was " + gb + " GB/h (0.000 MB/sec).\\n";
}

}  // namespace

// 19 objects in three stored objects make requests of 8, 8 and 3. Request 0 is handed out by the
// fixture, so replies 0 and 1 must produce requests 1 and 2, and reply 2 finds no work left and
// ends the job.
TEST_F(RestoreChainTest, OneSessionOverThreeRequests) {
    entries(8, 1);
    entries(8, 2);
    entries(3, 3);
    EXPECT_EQ(firstRequest(1), 0);

    ASSERT_EQ(reply(0), 0);
    const RestoreMessage second = peer_->expect<RestoreMessage>();
    EXPECT_EQ(second.getIdx(), 1);
    EXPECT_EQ(second.getServer(), u"SRV1");
    EXPECT_EQ(second.getNode(), u"NODE1");
    EXPECT_EQ(second.getPassword(), u"s3cret");
    // The size covers the whole restore, not this request: 19 objects of size 10 give 190, though
    // only 8 parts travel here.
    EXPECT_EQ(second.getSize(), 190);
    ASSERT_EQ(second.getPartCount(), 8);
    for (int32_t i = 0; i < 8; ++i) {
        const ZOLT_FilePart& part = second.getParts()[static_cast<size_t>(i)];
        // Part indexes restart at 0 in each request, while the file names carry on: part 0 here is
        // f9, because f1 to f8 went out with request 0.
        EXPECT_EQ(part.getIndex(), i);
        EXPECT_EQ(part.getFilename(), u"/data/f" + kvz::widen(std::to_string(9 + i)));
        EXPECT_EQ(part.getDescription(), u"SAP___2601020304_SRV1@MDB#0500000 00000");
        EXPECT_EQ(part.getTargetName(), u"/target");
    }
    ASSERT_EQ(reply(1), 0);
    const RestoreMessage third = peer_->expect<RestoreMessage>();
    EXPECT_EQ(third.getIdx(), 2);
    ASSERT_EQ(third.getPartCount(), 3);
    EXPECT_EQ(third.getParts()[0].getIndex(), 0);

    ASSERT_EQ(reply(2), 0);
    // The whole list is compared, so an extra frame fails too. 19 objects still show as 0.001
    // GB/h; the 4 objects of the later tests round to 0.000.
    EXPECT_EQ(kvztest::describeFrames(peer_->all(200)),
              (std::vector<std::string>{"restore-end ", summaryLine("0.001"), "stop 0"}));
    EXPECT_EQ(para_->countFilesInState(kestel::STATE_RESTORED), 19);
    EXPECT_EQ(para_->getsessions(), 0);
    EXPECT_EQ(para_->rc, 0);

    // Norvista: per reply a dyn record; agentinfo starts for the two requests sent here,
    // the stop once the session has no more work.
    const std::string records = (recorder_.waitDrained(0), recorder_.received(0));
    // The trailing numbers follow the order in which the objects were added: 9 to 16 for the
    // second request, 17 to 19 for the third.
    EXPECT_NE(records.find("agentinfo\n1.2\n1\nstart\n0\nSRV1\n9\n10\n11\n12\n13\n14\n15\n16\n\n"),
              std::string::npos);
    EXPECT_NE(records.find("agentinfo\n1.2\n1\nstart\n0\nSRV1\n17\n18\n19\n\n"), std::string::npos);
    EXPECT_TRUE(records.ends_with("agentinfo\n1.0\n1\nstop\n\n")) << records;

    // The password never reaches the trace.
    const std::string text = trace();
    // The dump and its mask are looked for first; without them, a missing password would prove
    // nothing.
    EXPECT_NE(text.find("==============================RestoreMessage"), std::string::npos);
    EXPECT_NE(text.find("********"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

// Each session holds one of the two stored objects. The first reply finds no further work and ends
// its session alone, taking the count from 2 to 1; the summary and the stop wait for the second.
TEST_F(RestoreChainTest, TwoSessionsEndWithTheLastReply) {
    entries(2, 1);
    entries(2, 2);
    EXPECT_EQ(firstRequest(1), 0);
    EXPECT_EQ(firstRequest(2), 1);

    ASSERT_EQ(reply(0), 0);
    EXPECT_EQ(kvztest::describeFrames(peer_->all(200)), std::vector<std::string>{"restore-end "});
    EXPECT_EQ(para_->getsessions(), 1);
    EXPECT_FALSE(para_->stop_sent);

    ASSERT_EQ(reply(1), 0);
    EXPECT_EQ(kvztest::describeFrames(peer_->all(200)),
              (std::vector<std::string>{"restore-end ", summaryLine(), "stop 0"}));
    const std::string records = (recorder_.waitDrained(0), recorder_.received(0));
    EXPECT_NE(records.find("agentinfo\n1.0\n1\nstop\n\n"), std::string::npos);
    // The third field is the session number; session 2 answered last, so its stop must close the
    // records.
    EXPECT_TRUE(records.ends_with("agentinfo\n1.0\n2\nstop\n\n")) << records;
}

// A session count of zero is not enough to end the job. Reply 0 takes the forced count from 1 to
// 0, but the objects of request 1 are still in work, so the stop is held back.
TEST_F(RestoreChainTest, AnObjectStillHandedOutLeavesTheEndToItsReply) {
    entries(2, 1);
    entries(2, 2);
    firstRequest(1);
    firstRequest(2);
    para_->sessions = 1;  // the counts out of step: request 1 is out, no session counted

    ASSERT_EQ(reply(0), 0);
    EXPECT_EQ(kvztest::describeFrames(peer_->all(200)), std::vector<std::string>{"restore-end "});
    EXPECT_FALSE(para_->stop_sent);

    ASSERT_EQ(reply(1), 0);  // the late reply ends the run; the count stays at 0
    EXPECT_EQ(para_->getsessions(), 0);
    EXPECT_EQ(kvztest::describeFrames(peer_->all(200)),
              (std::vector<std::string>{"restore-end ", summaryLine(), "stop 0"}));
}

TEST_F(RestoreChainTest, AReplyThatNoObjectInWorkCarriesChangesNothing) {
    entries(2, 1);
    entries(2, 2);
    firstRequest(1);
    // 99 was never handed out. The first 0 completes f1 and f2 and sends request 1; the second 0
    // finds them no longer in work and must not finish or advance anything.
    for (int32_t index : {99, 0, 0}) {
        SCOPED_TRACE(index);
        ASSERT_EQ(reply(index), 0);
    }
    // Request 0 was answered once: the first of its two replies gave the session request 1.
    const std::vector<LibraryPeer::Frame> frames = peer_->all(200);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(LibraryPeer::decode<RestoreMessage>(frames[0]).getIdx(), 1);
    EXPECT_EQ(para_->getsessions(), 1);
    // These are f3 and f4 of request 1, untouched by the repeated reply.
    EXPECT_EQ(para_->countFilesInState(kestel::STATE_IN_RESTORE), 2);
    EXPECT_NE(trace().find("Restore_OK for request 99, which no object in work carries: ignored"),
              std::string::npos);
}

TEST_F(RestoreChainTest, ARestoreCompletesWhenNorvistaIsGone) {
    entries(2, 1);
    entries(2, 2);
    firstRequest(1);
    recorder_.resetAll();
    // Without this wait, the send during reply 0 could still succeed locally and no warning would
    // come.
    ASSERT_TRUE(para_->perf_socket.waitReadable(kvztest::hangGuardMs()));  // the reset has arrived

    ASSERT_EQ(reply(0), 0);
    const std::vector<std::string> warned = kvztest::describeFrames(peer_->all(200));
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0],
              "log 169 " + P + "1223W: Problem during send of performance data to Norvista occurred.\\n");
    // rfind() from position 0 tests for a prefix: the next request still goes out after the
    // warning.
    EXPECT_EQ(warned[1].rfind("type 105", 0), 0u);
    EXPECT_EQ(para_->rc, 1);

    ASSERT_EQ(reply(1), 0);
    // No second warning comes for the lost recorder, and the stop carries the return code 1 that
    // the first one left.
    EXPECT_EQ(kvztest::describeFrames(peer_->all(200)),
              (std::vector<std::string>{"restore-end ", summaryLine(), "stop 1"}));
}

TEST(RestoreOkHandler, MalformedOrEarlyRepliesEndTheJob) {
    // A malformed reply on a dispatcher of its own.
    {
        auto [peer, serviceEnd] = LibraryPeer::loopbackPair();
        Para para(std::move(serviceEnd));
        OKR_MessageDispatcher dispatcher;
        kestel::registerReplyHandlers(dispatcher, para);
        // It shares message number 209 with the real Restore_OK, so it reaches that handler's
        // registration and fails on the value type alone.
        TextIndexRestoreOk bad;
        bad.setText(u"seven");
        peer.send(bad);
        EXPECT_EQ(dispatcher.dispatch(para.portal.fd()), OKR_MessageDispatcher::kWrongValueType);
    }
    // Through the job loop: before any InitMessage no reply handler is registered (the
    // dispatcher's -10001), and a malformed reply (-10003): each ends the job.
    for (bool replyHandlers : {false, true}) {
        SCOPED_TRACE(replyHandlers);
        kestel::JobSetup setup;
        setup.setParaFactory([](int32_t, kvz::os::Socket& connection) {
            // The job's Para gets a descriptor of its own; two owners of the same one would close
            // it twice.
            auto para = std::make_shared<Para>(kvz::os::Socket(::dup(connection.fd())));
            return para;
        });
        if (replyHandlers) {
            setup.addHandler([](kestel::JobContext& job) -> std::unique_ptr<OKR_MessageHandler> {
                return std::make_unique<kestel::Restore_OK_MessageHandler>(209, *job.para);
            });
        }
        kestel::JobControl control(setup, kestel::JobControl::Limits{1, 5000});
        kvz::os::Socket listener = kvz::os::Socket::listen("127.0.0.1", 0);
        LibraryPeer peer = LibraryPeer::connect(listener.localAddress().port());
        kvz::os::Socket serviceEnd = listener.accept();
        if (replyHandlers) {
            TextIndexRestoreOk bad;
            bad.setText(u"seven");
            peer.send(bad);
        } else {
            // This reply is well formed, so the missing handler is the only reason for the job to
            // end.
            Restore_OK_Message early;
            early.setIdx(0);
            peer.send(early);
        }
        // The socket is moved into the job, so the test keeps no service end open that would stop
        // the peer from seeing the close.
        control.enqueue(std::move(serviceEnd), 7);
        EXPECT_TRUE(peer.waitClosed());
    }
}
