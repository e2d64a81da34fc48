// The control task's loop, its session-id table and its queue marks.
#include <gtest/gtest.h>

#include "framework/log/message-format.h"
#include "framework/msg/reply-messages.h"
#include "tests/engine/control/ctrl-task-fixture.h"

namespace ctrltest {
namespace {

using CtrlTask = CtrlTaskTest;

TEST_F(CtrlTask, SessionIdTable) {
    ZOLT_Control& ctrl = start(5);
    ZOLT_CTRL_Task& task = *ctrl.ctrl_task;
    // Ids 0 and 9 are known without any registration.
    EXPECT_TRUE(task.isKnownSession(0));
    EXPECT_TRUE(task.isKnownSession(9));
    EXPECT_FALSE(task.isKnownSession(300));
    // Registrations are counted: two of them need two releases before 300 is unknown again, and a
    // third release reports false.
    task.registerSessionId(300);
    task.registerSessionId(300);
    EXPECT_TRUE(task.isKnownSession(300));
    EXPECT_TRUE(task.releaseSessionId(300));
    EXPECT_TRUE(task.isKnownSession(300));  // the second registration is kept
    EXPECT_TRUE(task.releaseSessionId(300));
    EXPECT_FALSE(task.isKnownSession(300));
    EXPECT_FALSE(task.releaseSessionId(300));
    // Id 9 is known but holds no registration, so there is nothing to release.
    EXPECT_FALSE(task.releaseSessionId(9));
}

TEST_F(CtrlTask, OwnMarksAndTheMarksGivenToStages) {
    // Set before start(), so the controller finds it in its environment when it is built.
    env_.set("ZOLT_QUEUE_HIGH", "2048");
    ZOLT_Control& ctrl = start(5);
    // The control task's own queue keeps its fixed marks whatever the variable says.
    EXPECT_EQ(ctrl.ctrl_task->msg_queue()->high_water_mark(), ZOLT_CTRL_Task::kOwnHighMark);
    EXPECT_EQ(ctrl.ctrl_task->msg_queue()->low_water_mark(), ZOLT_CTRL_Task::kOwnLowMark);
    OKR_Task stage("stage", ctrl.ctrl_task.get(), 50, 1);
    // The variable counts units of 1024 bytes: 2048 gives a high mark of 2,097,152 bytes, and the
    // low mark is a quarter of that, 524,288.
    EXPECT_EQ(stage.msg_queue()->high_water_mark(), 2048u * 1024u);
    EXPECT_EQ(stage.msg_queue()->low_water_mark(), 512u * 1024u);
}

TEST_F(CtrlTask, EndOfStreamEndsTheLoopWithoutError) {
    ZOLT_Control& ctrl = start(5);
    // Makes sure the loop is running and its queue is empty, so that stop() ends an idle task.
    settle();
    ctrl.ctrl_task->stop();
    EXPECT_FALSE(ctrl.ctrl_task->is_running());
    EXPECT_EQ(ctrl.geterror(), 0);
    EXPECT_EQ(letters(frames()), "");
}

TEST_F(CtrlTask, AZUQExceptionEndsTheLoopWithItsText) {
    ZOLT_Control& ctrl = start(5);
    // Must be in place before the trace line is queued, because the control task's thread takes it
    // as soon as it handles "throw".
    sessions_.throwOnTrace = std::make_unique<ZOLT_LOG_Message>(2, 25, 302, 0, 9, u"ZUQ9002E: stage gone\n");
    ASSERT_NE(
        ctrl.ctrl_task->put(OKR_Task::make_message(OKR_Task::LOG_MESSAGE, new LOG_Message(1, 0, u"throw"))),
        -1);
    // Joins the task's thread; the loop ends by itself after the exception, and the checks below
    // need it to be over.
    ctrl.ctrl_task->wait();
    EXPECT_FALSE(ctrl.ctrl_task->is_running());
    EXPECT_EQ(ctrl.geterror(), 2);
    ASSERT_EQ(host_->lines().size(), 1u);
    EXPECT_EQ(host_->lines()[0], "ZUQ9002E: stage gone\n");
    const std::vector<kvztest::PeerFrame> got = frames();
    ASSERT_EQ(letters(got), "E");
    EXPECT_EQ(kvztest::decodeFrame<ErrorMessage>(got[0]).getText(), u"");
}

TEST_F(CtrlTask, AFailingBlockEndsTheLoopWithAnInternalError) {
    ZOLT_Control& ctrl = start(5);
    // A data block has nowhere to go from the control task.
    ACE_Message_Block* data = new ACE_Message_Block(16);
    // Queuing the block succeeds; the failure comes only when the loop handles it.
    ASSERT_NE(ctrl.ctrl_task->put(data), -1);
    ctrl.ctrl_task->wait();
    EXPECT_EQ(ctrl.geterror(), 2);
    ASSERT_FALSE(host_->lines().empty());
    // 26 is the length of the expected prefix with its last space, so the detail that follows is
    // left open.
    EXPECT_EQ(host_->lines().back().substr(0, 26), "ZUQ9001E: Internal error: ");
    EXPECT_EQ(letters(frames()), "E");
}

TEST_F(CtrlTask, LinesItsOwnThreadLogsWaitForTheCurrentBlock) {
    // A line logged from the control task's own thread through the routing context (here while it
    // reacts to a session's error) must not wait on the task's own queue.
    ZOLT_Control& ctrl = start(5, {7});
    // The hook runs on the control task's thread while it handles message 207, so this line is
    // logged in the middle of a block.
    sessions_.onReinit = [] { okr_log_msgid(zuq::ZUQ2002E, nullptr, okr_log_origin(), u"GET_C_MESSAGE"); };
    handle(207, u"ZUQ4007E: unreadable");
    // A separate wait is needed: handle() returns with the text of the 207 message, and the line
    // from the hook is passed on only after that block.
    ASSERT_TRUE(log_.waitFor("ZUQ2002E"));
    EXPECT_EQ(hostLines("ZUQ2002E: No valid callback function of type GET_C_MESSAGE supplied.\n"), 1u);
    EXPECT_EQ(sessions_.count("reinit 1"), 1u);
    EXPECT_EQ(ctrl.geterror(), 2);
    // Two error lines reached the host, yet the service gets one error frame.
    EXPECT_EQ(letters(frames()), "E");
}

}  // namespace
}  // namespace ctrltest
