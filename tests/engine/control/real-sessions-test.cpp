// The control task with the controller's own session pool: serials, reactions and done notices
// reach real session pipelines (simulated file and storage stages).
#include <gtest/gtest.h>

#include "framework/task/block-kinds.h"
#include "pipeline/control-session.h"
#include "storage/wrapper/session-description.h"
#include "tests/engine/control/ctrl-task-fixture.h"

namespace ctrltest {
namespace {

// Fixture whose tests go through a fixed order: run() builds and configures a controller,
// kickOffAllThreads() starts its single session, session0() looks into the slot, and settle()
// waits until the control task has caught up before results are read.
class RealSessions : public ControlTest {
  protected:
    // Kind 5 is built by backint() and gets a type 7 callback, which takes wide text; other kinds
    // go through library() and get type 3, which takes narrow text. No session exists yet when
    // this returns, so a test can still change stat_info.
    ZOLT_Control& run(int32_t kind) {
        startPeer({Peer::collect()});
        ZOLT_Control& c = kind == 5 ? backint() : library(kind);
        host_ = std::make_unique<RecordingHost>(std::vector<int32_t>{kind == 5 ? 7 : 3});
        c.setCallbacks(host_->table());
        c.stat_info.type = 1;
        c.stat_info.maxSessions = 1;
        c.stat_info.multiplexing = 1;
        c.stat_info.disk_do_nothing = kind == 5 ? 0 : 1;
        c.stat_info.vorn_do_nothing = 1;
        return c;
    }
    // The lock covers the read of the slot, not the use of the pointer. After a rebuild of the
    // slot the session must be fetched again.
    Control_Session* session0(ZOLT_Control& c) {
        std::lock_guard lock(c.pool_mutex);
        return c.sessions ? c.sessions[0] : nullptr;
    }
    // Works as a barrier: the text goes through the same control task as the notice put before it,
    // so its arrival in the log tells the test that the results can be read. A failed ASSERT here
    // leaves only this helper, not the calling test.
    void settle(ZOLT_Control& c, const std::u16string& text) {
        auto* m = new ZOLT_LOG_Message(2, 50, 171, 0, 9, text);
        ASSERT_NE(
            c.ctrl_task->put(OKR_Task::make_message(OKR_Task::LOG_MESSAGE, static_cast<LOG_Message*>(m))),
            -1);
        ASSERT_TRUE(log_.waitFor(kvz::narrow(text)));
    }

    std::unique_ptr<RecordingHost> host_;
};

TEST_F(RealSessions, SerialsComeAndGoWithTheSessions) {
    ZOLT_Control& ctrl = run(5);
    ASSERT_EQ(ctrl.kickOffAllThreads(), 0);
    Control_Session* s = session0(ctrl);
    ASSERT_NE(s, nullptr);
    // Kept as a number, because the session behind s is replaced by reinitSession() while its old
    // serial is still needed for the check.
    const uint16_t serial = s->getSerial();
    EXPECT_TRUE(ctrl.ctrl_task->isKnownSession(serial));
    ASSERT_EQ(ctrl.reinitSession(0), 0);
    const uint16_t next = session0(ctrl)->getSerial();
    EXPECT_FALSE(ctrl.ctrl_task->isKnownSession(serial));
    EXPECT_TRUE(ctrl.ctrl_task->isKnownSession(next));
    ASSERT_EQ(ctrl.terminateAllThreads(), 0);
    EXPECT_FALSE(ctrl.ctrl_task->isKnownSession(next));
}

TEST_F(RealSessions, AnInternalErrorRebuildsTheSessionOfABackintRun) {
    ZOLT_Control& ctrl = run(5);
    ctrl.stat_info.batch = 1;
    ASSERT_EQ(ctrl.kickOffAllThreads(), 0);
    const uint16_t serial = session0(ctrl)->getSerial();
    // The fifth argument is the live session's serial, which ties the error to slot 0; settle()
    // passes 9 there.
    auto* m = new ZOLT_LOG_Message(2, 50, 301, 0, serial, u"ZUQ9001E: Internal error: stage\n");
    ASSERT_NE(
        ctrl.ctrl_task->put(OKR_Task::make_message(OKR_Task::LOG_MESSAGE, static_cast<LOG_Message*>(m))), -1);
    ASSERT_TRUE(log_.waitFor("Internal error: stage"));
    EXPECT_EQ(ctrl.geterror(), 2);
    ASSERT_NE(session0(ctrl), nullptr);
    EXPECT_NE(session0(ctrl)->getSerial(), serial);  // a new session in the slot
    EXPECT_EQ(host_->lines().at(0), "ZUQ9001E: Internal error: stage\n");
}

TEST_F(RealSessions, ABackupDoneNoticeMakesTheSessionIdleAndSignalsALibraryClose) {
    ZOLT_Control& ctrl = run(6);
    ASSERT_EQ(ctrl.kickOffAllThreads(), 0);
    Control_Session* s = session0(ctrl);
    s->setState(1);
    OwnedSet set({{u"\\stream", u"BID0000000000009 a"}}, 3);
    // The serial fills the low 16 bits below a 1 at bit 16: serial 5 gives 0x00010005, or 65541.
    const int32_t id = (0 << 24) | (1 << 16) | s->getSerial();
    ASSERT_NE(ctrl.ctrl_task->put(okr_make_done_message(id, set.at(0))), -1);
    // Without this wait the state could be read before the control task has handled the notice.
    settle(ctrl, u"after the notice");
    EXPECT_EQ(s->getState(), 2);
    EXPECT_TRUE(s->isClosed());
    EXPECT_FALSE(s->isStopped());
    // A library run's failure signals every session.
    ZOLT_LOG_Message failure(2, 50, 211, 0, 9, u"ZUQ5003E");
    ctrl.ctrl_task->signalBLAPIErr(&failure);
    EXPECT_TRUE(s->isStopped());
}

TEST_F(RealSessions, AJobWithoutAFreeSessionIsRefused) {
    // kickOffAllThreads() is left out on purpose, so neither send finds a session to take the job.
    ZOLT_Control& ctrl = run(6);
    OwnedSet set({{u"\\stream", u"BID0000000000009 a"}}, 3);
    OKR_Vorn::Session_Description sd(u"NODE1", u"", u"pw", u"KVZ ORQ WIN32", u"", u"-se=SRV1", u"SRV1");
    EXPECT_EQ(ctrl.ctrl_task->sendSessionDesc(&sd), -1);
    EXPECT_EQ(ctrl.geterror(), 2);
    // Puts the flag back to 0 after the first refusal has raised it to 2.
    ctrl.setError(0);
    EXPECT_EQ(ctrl.ctrl_task->sendDescription(set.set(), &sd), -1);
}

}  // namespace
}  // namespace ctrltest
