// Queue statistics and the end of idle sessions, on real session pipelines of a library backup.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "engine/control/ctrl-task.h"
#include "framework/log/message-format.h"
#include "pipeline/control-session.h"
#include "storage/stages/vorn-task.h"
#include "tests/engine/control/control-fixture.h"
#include "tests/support/temp-store.h"
#include "tests/support/wait.h"

namespace ctrltest {
namespace {

constexpr size_t kBlock = 1000;

// A stage whose thread never runs: its queue keeps what is put into it.
OKR_Task* heldStage(OKR_Log_Context* log, size_t blocks, size_t highMark) {
    auto* task = new OKR_Task("Held_Task", log, nullptr, 77);
    task->msg_queue()->high_water_mark(highMark);
    for (size_t i = 0; i < blocks; ++i) task->msg_queue()->enqueue_tail(new ACE_Message_Block(kBlock));
    return task;
}

// Holds the control task's thread inside its first log message until released.
class GateLog : public OKR_Log_Context {
  public:
    GateLog() : OKR_Log_Context(50) {}
    void transport(std::unique_ptr<LOG_Message>) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return kvztest::waitUntil(changed_, lock, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

class SessionQueues : public ControlTest {
  protected:
    // A library backup's controller with `n` sessions of one stream each.
    ZOLT_Control& withSessions(int n) {
        startPeer({});
        ZOLT_Control& ctrl = library(6);
        ctrl.stat_info.type = 1;
        ctrl.stat_info.maxSessions = n;
        ctrl.stat_info.multiplexing = 1;
        ctrl.stat_info.compress = 0;
        for (int i = 0; i < n; ++i) ctrl.kickOffOneSession();
        EXPECT_EQ(ctrl.dyn_info.currSessions, n);
        return ctrl;
    }
    static Control_Session& session(ZOLT_Control& ctrl, int i) { return *ctrl.sessions[i]; }
    static void replace(Control_Module_List& list, std::vector<OKR_Task*> stages) {
        list.clearAndDestroy();
        for (OKR_Task* t : stages) list.insert(std::make_unique<Control_Module>(t, 0, 77));
    }

    void TearDown() override {
        gate_.release();  // the control task must be free to stop
        ControlTest::TearDown();
    }

    OKR_Log_Context heldLog_{50};
    GateLog gate_;
};

TEST_F(SessionQueues, NoSessionArrayTakesNoSample) {
    startPeer({});
    ZOLT_Control& ctrl = library(6);
    EXPECT_EQ(ctrl.queueStatistics(), 0);
    EXPECT_EQ(ctrl.dyn_info.samples, 0);
}

TEST_F(SessionQueues, SamplesSumPerStageKindAndCountTheControlTaskPerSession) {
    ZOLT_Control& ctrl = withSessions(2);
    Control_Session& first = session(ctrl, 0);
    // Storage stage: one block, exactly at its high mark, which is not full.
    replace(first.vorn_mod_, {heldStage(&heldLog_, 1, kBlock)});
    // Three compressors holding 2, 0 and 4 blocks: a mean of 2.
    replace(first.cmpr_mod_, {heldStage(&heldLog_, 2, 1 << 20), heldStage(&heldLog_, 0, 1 << 20),
                              heldStage(&heldLog_, 4, 1 << 20)});
    // A file stage of 3 blocks, above its mark.
    replace(first.io_mod_, {heldStage(&heldLog_, 3, 3 * kBlock - 1)});

    // The control task holds two log blocks while its thread is kept in the first one.
    // Set while the control task waits on its empty queue; the gate outlives the controller.
    GateLog& gate = gate_;
    ctrl.original_LOG_context_ = &gate;
    for (int i = 0; i < 3; ++i) {
        okr_log_msgid(zuq::ZUQ2015I, LOG_context_, ctrl.originator());
        if (i == 0) {
            ASSERT_TRUE(gate.waitEntered());
        }
    }
    const double controlBytes = static_cast<double>(ctrl.ctrl_task->msg_queue()->message_bytes());
    ASSERT_EQ(ctrl.ctrl_task->msg_queue()->message_count(), 2u);

    EXPECT_EQ(ctrl.queueStatistics(), 0);
    EXPECT_EQ(ctrl.queueStatistics(), 0);
    gate.release();

    // Kinds in the summary's order: file, compressor, mux in, mux out, storage, control task.
    const auto& d = ctrl.dyn_info;
    EXPECT_EQ(d.samples, 2);
    // The second session's storage stage runs and holds nothing.
    EXPECT_EQ(d.queueCount[4], 2.0);
    EXPECT_EQ(d.queueBytes[4], 2.0 * kBlock);
    EXPECT_EQ(d.queueFull[4], 0);
    EXPECT_EQ(d.queueCount[0], 6.0);
    EXPECT_EQ(d.queueBytes[0], 6.0 * kBlock);
    EXPECT_EQ(d.queueFull[0], 2);
    EXPECT_EQ(d.queueCount[1], 4.0);
    EXPECT_EQ(d.queueBytes[1], 4.0 * kBlock);
    EXPECT_EQ(d.queueFull[1], 0);
    for (size_t k : {2u, 3u}) {
        EXPECT_EQ(d.queueCount[k], 0.0) << k;
        EXPECT_EQ(d.queueBytes[k], 0.0) << k;
        EXPECT_EQ(d.queueFull[k], 0) << k;
    }
    EXPECT_EQ(d.queueCount[5], 8.0);
    EXPECT_EQ(d.queueBytes[5], 4 * controlBytes);
}

TEST_F(SessionQueues, EndIdleSessionEndsTheFirstIdleStorageSession) {
    kvztest::TempStore store;
    ZOLT_Control& ctrl = withSessions(3);
    std::vector<VORN_Task*> storage;
    for (int i = 0; i < 3; ++i) {
        auto* stage = dynamic_cast<VORN_Task*>(session(ctrl, i).vorn_mod_[0]->getTask());
        ASSERT_NE(stage, nullptr);
        const auto sd = store.description();
        ASSERT_NE(stage->put(VORN_Task::new_session_description_block(OKR_Task::ENSURE_SESSION, &sd)), -1);
        storage.push_back(stage);
    }
    session(ctrl, 0).setState(1);
    session(ctrl, 1).setState(2);
    session(ctrl, 2).setState(2);
    auto states = [&] {
        return std::vector<int>{session(ctrl, 0).getState(), session(ctrl, 1).getState(),
                                session(ctrl, 2).getState()};
    };

    EXPECT_EQ(ctrl.endIdleSession(u"unused"), 0);
    EXPECT_EQ(states(), (std::vector<int>{1, 0, 2}));
    storage[1]->stop();  // its EOS queues behind END_SESSION
    EXPECT_EQ(storage[1]->session(), nullptr);

    EXPECT_EQ(ctrl.endIdleSession(u""), 0);
    EXPECT_EQ(states(), (std::vector<int>{1, 0, 0}));
    storage[2]->stop();
    EXPECT_EQ(storage[2]->session(), nullptr);

    // None idle: nothing happens.
    EXPECT_EQ(ctrl.endIdleSession(u""), 0);
    EXPECT_EQ(states(), (std::vector<int>{1, 0, 0}));
    storage[0]->stop();
    EXPECT_NE(storage[0]->session(), nullptr);
    EXPECT_EQ(ctrl.geterror(), 0);
}

}  // namespace
}  // namespace ctrltest
