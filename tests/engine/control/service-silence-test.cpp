// A run's waits on its service (a library backup's close, the request loop of a library run and
// of a BACKINT run) against a service that falls silent, talks slowly or says nothing while the
// data moves (installed clock, real sessions with simulated stages).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "engine/control/control-mutexes.h"
#include "framework/msg/reply-messages.h"
#include "framework/task/block-kinds.h"
#include "pipeline/control-session.h"
#include "pipeline/service-wait.h"
#include "tests/engine/control/ctrl-task-fixture.h"
#include "tests/support/wait.h"

namespace ctrltest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTimedOut =
    "Connection to KesTEL lost: KesTEL sent nothing and took nothing for 600 seconds.";

// A call on a thread of its own that ends on every way out of a test, a failed assertion
// included: the destructor releases the waiter (`release`, asked again each round: moves the
// installed clock past the service's limit, which ends every wait of a run) and waits for it with
// a bound; a call that still has not ended then is left to itself.
template <class T>
class Guarded {
  public:
    Guarded(std::function<T()> call, std::function<void()> release) : release_(std::move(release)) {
        std::packaged_task<T()> task(std::move(call));
        future_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    ~Guarded() {
        kvztest::waitUntil([&] {
            if (ready()) return true;
            release_();
            return false;
        });
        if (ready())
            thread_.join();
        else
            thread_.detach();
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    bool ready() const { return !future_.valid() || future_.wait_for(0s) == std::future_status::ready; }
    // Waits until the call has ended (the bound only guards against a hang).
    bool waitReady() const {
        return kvztest::waitUntil([&] { return ready(); });
    }
    T get() { return future_.get(); }

  private:
    std::function<void()> release_;
    std::future<T> future_;
    std::thread thread_;
};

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

// A request handled at once and answered as the run's handler answers it when its work is done:
// an inquiry with Inquire_OK, a restore request with Restore_OK.
template <class Answer>
class AnsweringHandler : public OKR_MessageHandler {
  public:
    AnsweringHandler(int32_t type, ZOLT_Control& control) : OKR_MessageHandler(type), control_(control) {}
    int32_t handleMessage(OKR_MessageBlock&) override {
        Answer answer;
        answer.setIdx(0);
        std::lock_guard lock(sendMutex);
        answer.sendToSocket(control_.portal.fd());
        return 0;
    }

  private:
    ZOLT_Control& control_;
};

template <class Answer>
std::unique_ptr<OKR_MessageHandler> makeAnswering(int32_t type, ZOLT_Control& control) {
    return std::make_unique<AnsweringHandler<Answer>>(type, control);
}

const ZOLT_RequestHandlerRow kRows[] = {
    {111, "StopMessageHandler", nullptr, makeStop},
    {107, "InquireMessageHandler", nullptr, makeAnswering<Inquire_OK_Message>},
    {105, "RestoreMessageHandler", nullptr, makeAnswering<Restore_OK_Message>},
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
        if (HasFailure())
            for (const LoggedLine& l : log_.lines()) std::cerr << "  logged: " << l.text << "\n";
        if (ctrl_) ::shutdown(ctrl_->portal.fd(), SHUT_RDWR);  // a loop still waiting ends
        ControlTest::TearDown();
    }

    // A run of the kind (5 BACKINT, 6 library) and function against a peer with the steps; a backup's
    // one session holds its job (the BackupMessage was handled). `loopThread`: the request loop
    // runs on the controller's loop thread, as a library run's does.
    ZOLT_Control& backup(std::vector<Peer::Step> steps, int32_t kind = 6, int32_t function = 1,
                         bool loopThread = true) {
        startPeer(std::move(steps));
        ZOLT_Control& c = kind == 5 ? backint() : library(6);
        host_ = std::make_unique<RecordingHost>(std::vector<int32_t>{3});
        c.setCallbacks(host_->table());
        c.stat_info.type = function;
        c.stat_info.maxSessions = 1;
        c.stat_info.multiplexing = 1;
        c.stat_info.disk_do_nothing = kind == 5 ? 0 : 1;  // a BACKINT session has file stages
        c.stat_info.vorn_do_nothing = 1;
        if (function == 3) return c;  // an inquiry has no session
        EXPECT_EQ(c.kickOffAllThreads(), 0);
        session_ = c.sessions ? c.sessions[0] : nullptr;
        EXPECT_NE(session_, nullptr);
        if (session_ && function == 1) session_->setState(1);
        if (loopThread) {
            EXPECT_EQ(c.thread_run(), 0);
        }
        return c;
    }
    // The storage stage's done notice for the stream: Backup_OK to the service, the session free.
    void objectStored(ZOLT_Control& c, bool closes = true) {
        const int32_t id = (0 << 24) | (1 << 16) | session_->getSerial();
        ASSERT_NE(c.ctrl_task->put(okr_make_done_message(id, set_.at(0))), -1);
        ASSERT_TRUE(
            kvztest::waitUntil([&] { return closes ? session_->isClosed() : session_->getState() == 2; }));
    }
    // Ends the waiter: the clock past the limit, the close signalled.
    std::function<void()> release() {
        return [this] {
            clock_.advance(Service_Wait::kLimit + 1s);
            if (session_) session_->signalClose();
        };
    }
    std::unique_ptr<Guarded<void>> close() {
        return std::make_unique<Guarded<void>>([s = session_] { s->waitToClose(); }, release());
    }
    std::unique_ptr<Guarded<int>> loop(ZOLT_Control& c) {
        return std::make_unique<Guarded<int>>([&c] { return c.run(); }, release());
    }
    // Moves the clock on a second at a time until the waiter has ended; the silence it had seen
    // then, counted from `quietFrom`.
    template <class T>
    std::chrono::steady_clock::duration silentUntilEnded(Guarded<T>& waiter,
                                                         std::chrono::steady_clock::time_point quietFrom) {
        clock_.advance(Service_Wait::kLimit - 1s);
        EXPECT_TRUE(kvztest::waitUntil([&] {
            if (waiter.ready()) return true;
            clock_.advance(1s);
            return false;
        }));
        return clock_.monotonicNow() - quietFrom;
    }
    // A peer step: once the service's previous line was handled, 500 s pass, then it talks.
    Peer::Step talkAfter500s(size_t heardBefore) {
        Peer::Step s;
        s.kind = Peer::Step::Kind::Send;
        s.send = [this, heardBefore](int fd) {
            kvztest::waitUntil([&] { return logMessagesSeen() >= heardBefore; });
            clock_.advance(500s);
            LogMessage line;
            line.setText(u"still here");
            line.setMsgId(0);
            line.sendToSocket(fd);
        };
        return s;
    }
    bool peerReceived(int32_t type) const {
        for (const kvztest::PeerFrame& f : peer_->received())
            if (f.type == type) return true;
        return false;
    }

    std::unique_ptr<RecordingHost> host_;
    Control_Session* session_ = nullptr;
    OwnedSet set_{{{u"\\stream", u"BID0000000000009 a"}}, 3};
};

TEST_F(ServiceSilence, ASilentServiceAfterBackupOkEndsTheCloseAfterTenMinutes) {
    ZOLT_Control& ctrl = backup({Peer::expect(Backup_OK_Message::kType), Peer::hold(60s)});
    ASSERT_NO_FATAL_FAILURE(objectStored(ctrl));
    const auto quietFrom = clock_.monotonicNow();
    auto closing = close();
    EXPECT_GE(silentUntilEnded(*closing, quietFrom), Service_Wait::kLimit) << "cut off before ten minutes";
    ASSERT_TRUE(closing->ready());
    EXPECT_EQ(ctrl.geterror(), 2);
    ASSERT_TRUE(log_.waitFor(kTimedOut));
    // The loop's own look at the silence comes to the same end, without a second report.
    ASSERT_TRUE(kvztest::waitUntil([&] { return ctrl.loop_ended.load(); }));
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
    auto closing = close();
    ASSERT_TRUE(closing->waitReady());
    EXPECT_EQ(ctrl.geterror(), 0);
    EXPECT_EQ(log_.count(kTimedOut), 0u);
    EXPECT_GE(clock_.monotonicNow() - stored, 2000s);
    EXPECT_EQ(logMessagesSeen(), 4u);
    EXPECT_TRUE(peer_->finish()) << ::testing::PrintToString(peer_->failures());
}

TEST_F(ServiceSilence, DataMovingForMoreThanTenMinutesWithAQuietServiceIsNeverCutOff) {
    ZOLT_Control& ctrl = backup({Peer::expect(Backup_OK_Message::kType), Peer::send(StopMessage())});
    const auto since = clock_.monotonicNow();
    // The session is busy: the data moves, the caller writes, nothing comes from the service.
    for (int i = 0; i < 4; ++i) clock_.advance(400s);
    EXPECT_FALSE(ctrl.service_wait.timedOut(since, "test")) << "a busy session counted as silence";
    EXPECT_EQ(ctrl.geterror(), 0);
    EXPECT_TRUE(ctrl.loop_thread.joinable());
    ASSERT_NO_FATAL_FAILURE(objectStored(ctrl));
    auto closing = close();
    ASSERT_TRUE(closing->waitReady());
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
    auto running = loop(ctrl);
    ASSERT_TRUE(kvztest::waitUntil([] { return logMessagesSeen() >= 1; }));
    const auto quietFrom = clock_.monotonicNow();
    EXPECT_GE(silentUntilEnded(*running, quietFrom), Service_Wait::kLimit);
    ASSERT_TRUE(running->ready());
    EXPECT_EQ(running->get(), 2);
    EXPECT_EQ(ctrl.geterror(), 2);
    ASSERT_TRUE(log_.waitFor(kTimedOut));
    EXPECT_EQ(log_.count(kTimedOut), 1u);
}

// The request loop of every run kind by the one rule: a BACKINT run (datamover, the loop in the
// caller's thread) and a library run alike end after ten minutes of silence with ZUQ9001E and
// the error flag 2, at each point of the dialogue where the run has no work of its own; a
// service that talks every 500 s and data that moves for longer than ten minutes are never cut
// off.
enum class Scene { AfterBackupOk, AfterInquireOk, BetweenRestoreRequests, TalkingEvery500s, LongDataMove };

struct LoopCase {
    const char* name;
    int32_t kind;
    Scene scene;
};

void PrintTo(const LoopCase& c, std::ostream* os) {
    *os << c.name;
}

class RunLoopSilence : public ServiceSilence, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(RunLoopSilence, EndsAfterTenMinutesOfSilenceOnlyWhenTheRunHasNoWork) {
    const LoopCase& c = GetParam();
    RestoreMessage restore;
    InquireMessage inquire;
    switch (c.scene) {
        case Scene::AfterBackupOk:
            backup({Peer::expect(Backup_OK_Message::kType), Peer::hold(60s)}, c.kind, 1, false);
            break;
        case Scene::AfterInquireOk:
            backup({Peer::send(inquire), Peer::expect(Inquire_OK_Message::kType), Peer::hold(60s)}, c.kind, 3,
                   false);
            break;
        case Scene::BetweenRestoreRequests:
            backup({Peer::send(restore), Peer::expect(Restore_OK_Message::kType), Peer::hold(60s)}, c.kind, 2,
                   false);
            break;
        case Scene::TalkingEvery500s:
            backup({Peer::expect(Backup_OK_Message::kType), talkAfter500s(0), talkAfter500s(1),
                    talkAfter500s(2), talkAfter500s(3), Peer::send(StopMessage())},
                   c.kind, 1, false);
            break;
        case Scene::LongDataMove:
            backup({Peer::expect(Backup_OK_Message::kType), Peer::send(StopMessage())}, c.kind, 1, false);
            break;
    }
    ZOLT_Control& ctrl = *ctrl_;
    ASSERT_TRUE(session_ || c.scene == Scene::AfterInquireOk);
    const auto start = clock_.monotonicNow();
    auto running = loop(ctrl);

    if (c.scene == Scene::LongDataMove) {
        for (int i = 0; i < 4; ++i) clock_.advance(400s);
        EXPECT_FALSE(ctrl.service_wait.timedOut(start, "test")) << "a busy session counted as silence";
        EXPECT_FALSE(running->ready()) << "cut off while the data moved";
    }
    if (c.scene == Scene::AfterBackupOk || c.scene == Scene::TalkingEvery500s ||
        c.scene == Scene::LongDataMove)
        ASSERT_NO_FATAL_FAILURE(objectStored(ctrl, c.kind == 6));
    else
        ASSERT_TRUE(kvztest::waitUntil([&] {
            return peerReceived(c.scene == Scene::AfterInquireOk ? Inquire_OK_Message::kType
                                                                 : Restore_OK_Message::kType);
        }));

    if (c.scene == Scene::TalkingEvery500s || c.scene == Scene::LongDataMove) {
        ASSERT_TRUE(running->waitReady());
        EXPECT_EQ(running->get(), 0);
        EXPECT_EQ(ctrl.geterror(), 0);
        EXPECT_EQ(log_.count(kTimedOut), 0u);
        if (c.scene == Scene::TalkingEvery500s) {
            EXPECT_EQ(logMessagesSeen(), 4u);
            EXPECT_GE(clock_.monotonicNow() - start, 2000s);
        }
        EXPECT_TRUE(peer_->finish()) << ::testing::PrintToString(peer_->failures());
        return;
    }
    // The answer went out (a backup's with the session freed); from here the run waits on the
    // service alone.
    const auto quietFrom = clock_.monotonicNow();
    EXPECT_GE(silentUntilEnded(*running, quietFrom), Service_Wait::kLimit) << "cut off before ten minutes";
    ASSERT_TRUE(running->ready()) << "a silent service kept the run waiting";
    EXPECT_EQ(running->get(), 2);
    EXPECT_EQ(ctrl.geterror(), 2);
    ASSERT_TRUE(log_.waitFor(kTimedOut));
    EXPECT_EQ(log_.count(kTimedOut), 1u);
    EXPECT_NE(log_.textOf(kTimedOut).find("ZUQ2021E"), std::string::npos) << log_.textOf(kTimedOut);
    EXPECT_EQ(log_.count("ZUQ9001E"), 0u) << "no internal error";
}

INSTANTIATE_TEST_SUITE_P(
    RunKinds, RunLoopSilence,
    ::testing::Values(LoopCase{"BackintSilentAfterBackupOk", 5, Scene::AfterBackupOk},
                      LoopCase{"BackintSilentAfterInquireOk", 5, Scene::AfterInquireOk},
                      LoopCase{"BackintSilentBetweenRestoreRequests", 5, Scene::BetweenRestoreRequests},
                      LoopCase{"BackintServiceTalkingEvery500s", 5, Scene::TalkingEvery500s},
                      LoopCase{"BackintDataMovingPastTheLimit", 5, Scene::LongDataMove},
                      LoopCase{"LibrarySilentAfterBackupOk", 6, Scene::AfterBackupOk},
                      LoopCase{"LibrarySilentAfterInquireOk", 6, Scene::AfterInquireOk},
                      LoopCase{"LibraryServiceTalkingEvery500s", 6, Scene::TalkingEvery500s},
                      LoopCase{"LibraryDataMovingPastTheLimit", 6, Scene::LongDataMove}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ctrltest
