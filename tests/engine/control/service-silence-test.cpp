// A library backup's close and request loop against a service that falls silent, talks slowly or
// says nothing while the data moves (installed clock, real sessions with simulated stages).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "framework/task/block-kinds.h"
#include "pipeline/control-session.h"
#include "tests/engine/control/ctrl-task-fixture.h"

namespace ctrltest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTimedOut = "Timed out waiting for message from Kestel.";

// The library's stop handler's part that the close waits on: every session sees the Stop.
class StopToSessions : public OKR_MessageHandler {
  public:
    StopToSessions(int32_t type, ZOLT_Control& control) : OKR_MessageHandler(type), control_(control) {}
    int32_t handleMessage(OKR_MessageBlock&) override {
        std::lock_guard lock(control_.pool_mutex);
        for (int i = 0; control_.sessions && i < control_.dyn_info.currSessions; ++i)
            if (Control_Session* s = control_.sessions[i]) s->gotStopMessage();
        return 0;
    }

  private:
    ZOLT_Control& control_;
};

std::unique_ptr<OKR_MessageHandler> makeStop(int32_t type, ZOLT_Control& control) {
    return std::make_unique<StopToSessions>(type, control);
}

const ZOLT_RequestHandlerRow kRows[] = {
    {111, "StopMessageHandler", nullptr, makeStop},
    {113, "ErrorPMessageHandler", makeRecordingHandler},
    {117, "LogMessageHandler", makeRecordingHandler},
};

size_t logMessagesSeen() {
    size_t n = 0;
    for (int32_t type : HandlerLog::instance().seen()) n += type == LogMessage::kType ? 1 : 0;
    return n;
}

class ServiceSilence : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        rows_ = std::span<const ZOLT_RequestHandlerRow>(kRows);
    }
    void TearDown() override {
        if (ctrl_) ::shutdown(ctrl_->portal.fd(), SHUT_RDWR);  // a loop still waiting ends
        ControlTest::TearDown();
    }

    // A library backup whose one session holds its job (the BackupMessage was handled) and whose
    // request loop runs, against a peer with the steps.
    ZOLT_Control& backup(std::vector<Peer::Step> steps) {
        startPeer(std::move(steps));
        ZOLT_Control& c = library(6);
        host_ = std::make_unique<RecordingHost>(std::vector<int32_t>{3});
        c.setCallbacks(host_->table());
        c.stat_info.type = 1;
        c.stat_info.maxSessions = 1;
        c.stat_info.multiplexing = 1;
        c.stat_info.disk_do_nothing = 1;
        c.stat_info.vorn_do_nothing = 1;
        EXPECT_EQ(c.kickOffAllThreads(), 0);
        session_ = c.sessions ? c.sessions[0] : nullptr;
        EXPECT_NE(session_, nullptr);
        if (session_) session_->setState(1);
        EXPECT_EQ(c.thread_run(), 0);
        return c;
    }
    // The storage stage's done notice for the stream: Backup_OK to the service, the close signalled.
    void objectStored(ZOLT_Control& c) {
        const int32_t id = (0 << 24) | (1 << 16) | session_->getSerial();
        ASSERT_NE(c.ctrl_task->put(okr_make_done_message(id, set_.at(0))), -1);
        for (int i = 0; i < 1000 && !session_->isClosed(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(session_->isClosed());
    }
    std::future<void> close() {
        return std::async(std::launch::async, [s = session_] { s->waitToClose(); });
    }
    // Moves the clock in steps until the future is ready.
    bool advanceUntilReady(std::future<void>& f, std::chrono::seconds step) {
        for (int i = 0; i < 200 && f.wait_for(50ms) != std::future_status::ready; ++i) clock_.advance(step);
        return f.wait_for(5s) == std::future_status::ready;
    }
    // Moves the clock by `step` and lets every waiter look at it (their rounds are 500 ms).
    void silence(std::chrono::seconds step) {
        clock_.advance(step);
        std::this_thread::sleep_for(700ms);
    }
    // A peer step: once the service's previous line was handled, 500 s pass, then it talks.
    Peer::Step talkAfter500s(size_t heardBefore) {
        Peer::Step s;
        s.kind = Peer::Step::Kind::Send;
        s.send = [this, heardBefore](int fd) {
            for (int i = 0; i < 1000 && logMessagesSeen() < heardBefore; ++i)
                std::this_thread::sleep_for(10ms);
            silence(500s);
            LogMessage line;
            line.setText(u"still here");
            line.setMsgId(0);
            line.sendToSocket(fd);
        };
        return s;
    }

    std::unique_ptr<RecordingHost> host_;
    Control_Session* session_ = nullptr;
    OwnedSet set_{{{u"\\stream", u"BID0000000000009 a"}}, 3};
};

TEST_F(ServiceSilence, ASilentServiceAfterBackupOkEndsTheCloseAfterTenMinutes) {
    ZOLT_Control& ctrl = backup({Peer::expect(Backup_OK_Message::kType), Peer::hold(60s)});
    ASSERT_NO_FATAL_FAILURE(objectStored(ctrl));
    std::future<void> closing = close();
    silence(599s);
    EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout) << "cut off before ten minutes";
    ASSERT_TRUE(advanceUntilReady(closing, 2s));
    EXPECT_EQ(ctrl.geterror(), 2);
    ASSERT_TRUE(log_.waitFor(kTimedOut));
    std::this_thread::sleep_for(600ms);  // the loop's own look at the silence comes to the same end
    EXPECT_EQ(log_.count(kTimedOut), 1u) << "one report for the run";
    EXPECT_TRUE(peer_->finish()) << ::testing::PrintToString(peer_->failures());
    ASSERT_EQ(peer_->received().size(), 1u);
    EXPECT_EQ(peer_->received()[0].type, Backup_OK_Message::kType);
}

TEST_F(ServiceSilence, AServiceTalkingEvery500sIsNeverCutOff) {
    ZOLT_Control& ctrl = backup({Peer::expect(Backup_OK_Message::kType), talkAfter500s(0), talkAfter500s(1),
                                 talkAfter500s(2), talkAfter500s(3), Peer::send(StopMessage())});
    const auto stored = clock_.monotonicNow();
    ASSERT_NO_FATAL_FAILURE(objectStored(ctrl));
    std::future<void> closing = close();
    ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(ctrl.geterror(), 0);
    EXPECT_EQ(log_.count(kTimedOut), 0u);
    EXPECT_GE(clock_.monotonicNow() - stored, 2000s);
    EXPECT_EQ(logMessagesSeen(), 4u);
    EXPECT_TRUE(peer_->finish()) << ::testing::PrintToString(peer_->failures());
}

TEST_F(ServiceSilence, DataMovingForMoreThanTenMinutesWithAQuietServiceIsNeverCutOff) {
    ZOLT_Control& ctrl = backup({Peer::expect(Backup_OK_Message::kType), Peer::send(StopMessage())});
    // The session is busy: the data moves, the caller writes, nothing comes from the service.
    for (int i = 0; i < 4; ++i) silence(400s);
    EXPECT_EQ(ctrl.geterror(), 0);
    EXPECT_FALSE(ctrl.service_wait.hasTimedOut());
    EXPECT_TRUE(ctrl.loop_thread.joinable());
    ASSERT_NO_FATAL_FAILURE(objectStored(ctrl));
    std::future<void> closing = close();
    ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(ctrl.geterror(), 0);
    EXPECT_EQ(log_.count(kTimedOut), 0u);
    EXPECT_TRUE(peer_->finish()) << ::testing::PrintToString(peer_->failures());
}

// A restore's loop between requests (the inquiry answered, no session busy) gives up as well; the
// run's flag ends the caller's read.
TEST_F(ServiceSilence, ASilentServiceBetweenARestoresRequestsEndsItsLoop) {
    startPeer({Peer::send(LogMessage()), Peer::hold(60s)});
    ZOLT_Control& ctrl = library(6);
    ctrl.stat_info.type = 2;
    auto loop = std::async(std::launch::async, [&ctrl] { return ctrl.run(); });
    for (int i = 0; i < 1000 && logMessagesSeen() < 1; ++i) std::this_thread::sleep_for(10ms);
    silence(599s);
    EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout);
    for (int i = 0; i < 200 && loop.wait_for(50ms) != std::future_status::ready; ++i) clock_.advance(2s);
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(loop.get(), 2);
    EXPECT_EQ(ctrl.geterror(), 2);
    ASSERT_TRUE(log_.waitFor(kTimedOut));
    EXPECT_EQ(log_.count(kTimedOut), 1u);
}

}  // namespace
}  // namespace ctrltest
