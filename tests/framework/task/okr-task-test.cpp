/*
 * Runs OKR_Task stages on real threads and follows the blocks put into them: on to the successor,
 * up to the parent, or refused and dropped with their payload. In most tests a ControlTaskDouble
 * is the parent and records done notices, progress and log records, which a test waits for before
 * it checks them. Blocks may be queued before open(), but they are handled once the stage's thread
 * runs, and that thread ends by EOS, by an error or by stop(). Pauses are read from the fixture's
 * clock as differences, because its total keeps growing through a test.
 */
#include "framework/task/okr-task.h"

#include <ace/OS_NS_sys_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/task/assertion-text.h"
#include "framework/task/supervisor-task.h"
#include "framework/task/zuq-exception.h"
#include "platform/os/clock.h"
#include "task-doubles.h"
#include "tests/support/fast-clock.h"

namespace {

using namespace task_test;

// A log message that counts its live instances, to see dropped blocks free it.
struct TrackedMessage : LOG_Message {
    static std::atomic<int> alive;
    explicit TrackedMessage(const char16_t* text) : LOG_Message(2, 50, text) { ++alive; }
    ~TrackedMessage() override { --alive; }
};
std::atomic<int> TrackedMessage::alive{0};

class TaskTest : public ::testing::Test {
  protected:
    // The parent has to be running before a stage reports to it, so a failed open ends the test
    // here.
    void SetUp() override {
        control.reset(new ControlTaskDouble(&controlContext));
        ASSERT_EQ(control->open(), 0);
    }
    // The parent is stopped and released before the count is checked, because messages still
    // queued in it would count as alive.
    void TearDown() override {
        control->stop();
        control.reset();
        EXPECT_EQ(TrackedMessage::alive, 0);
    }
    // Stops and waits; the stage's thread has ended afterwards.
    static void stopAll(std::initializer_list<OKR_Task*> tasks) {
        // Callers list a sender before its receiver, so a stage has ended before the one it sends
        // to is stopped.
        for (OKR_Task* t : tasks) {
            EXPECT_EQ(t->stop(), 0);
            EXPECT_EQ(t->thr_count(), 0u) << t->name();
        }
    }

    // Members are destroyed in reverse order. The clock therefore outlives the scope that installs
    // it, and the context below outlives the control task that was given its address.
    kvz::FastClock clock;
    kvz::ScopedClock scoped{clock};
    RecordingContext controlContext{50};
    OKR_CountedPtr<ControlTaskDouble> control;
};

// The tests put this object's address into blocks and later compare addresses, so it must stay in
// place until the stages are done with it.
OKR_Object_Description makeDescription() {
    return OKR_Object_Description({0, 0}, u"MC", u"", u"file", u"SAP___2412150101_S@MC#070000 00001", {0, 0},
                                  {0, 0, 0, 0, 0});
}

TEST_F(TaskTest, ThreeStagesPassBlocksInOrderAndReportToTheParent) {
    OKR_CountedPtr<PassStage> a(new PassStage("A", control.get(), 1));
    OKR_CountedPtr<PassStage> b(new PassStage("B", control.get(), 2));
    OKR_CountedPtr<SinkStage> c(new SinkStage("C", control.get(), 3));
    a->set_successor(b.get());
    b->set_successor(c.get());
    for (OKR_Task* t :
         {static_cast<OKR_Task*>(a.get()), static_cast<OKR_Task*>(b.get()), static_cast<OKR_Task*>(c.get())})
        ASSERT_EQ(t->open(), 0);

    OKR_Object_Description od = makeDescription();
    // What the last stage must see, in this order. The log message is not entered because it goes
    // up to the parent and not down the chain.
    std::vector<Seen> expected;
    ASSERT_NE(a->put(OKR_Task::make_message(BEGIN_OPERATION, &od)), -1);
    expected.push_back({BEGIN_OPERATION, 0});
    // The same number goes into both halves, for example 3 becomes 0x300000003, so losing either
    // half of the payload would show.
    for (uint64_t i = 0; i < 50; ++i) {
        ASSERT_NE(a->put(dataBlock(i | (i << 32))), -1);
        expected.push_back({DATA, i | (i << 32)});
        // The progress block goes in between data blocks 20 and 21 to show that it keeps its place
        // among them.
        if (i == 20) {
            auto* p = new OKR_Progress_Info;
            p->setName(u"file");
            p->setBytes(0, 4096);
            p->setId(1);
            ASSERT_NE(a->put(OKR_Task::make_message(PROGRESS_MESSAGE, p)), -1);
            expected.push_back({PROGRESS_MESSAGE, 0});
        }
    }
    ASSERT_NE(a->put(OKR_Task::make_message(LOG_MESSAGE, new ZOLT_LOG_Message(2, 50, 21, 0, 1, u"note"))),
              -1);
    ASSERT_NE(a->put(OKR_Task::make_message(END_OPERATION, &od)), -1);
    expected.push_back({END_OPERATION, 0});

    // The notice carries the id of C, the last stage, and answers END_OPERATION. Once it has
    // arrived, C has seen everything sent before it, so its list can be compared.
    ASSERT_TRUE(control->waitFor([&] { return !control->dones().empty(); }));
    EXPECT_EQ(c->seen(), expected);
    ASSERT_EQ(control->dones().size(), 1u);
    EXPECT_EQ(control->dones()[0].task_id, 3);
    EXPECT_EQ(control->dones()[0].description(), &od);
    ASSERT_EQ(control->progress().size(), 1u);
    EXPECT_EQ(control->progress()[0].name, u"file");
    EXPECT_EQ(control->progress()[0].bytes, 4096u);
    ASSERT_TRUE(control->waitForLogContaining("note"));
    EXPECT_EQ(a->current_description(), &od);

    const auto sleptBefore = clock.slept();
    stopAll({a.get(), b.get(), c.get()});
    // All three tasks are still alive here, and stopping a live one pauses for at least 1000 ms on
    // the fixture's clock.
    EXPECT_GE(clock.slept() - sleptBefore, std::chrono::milliseconds(3000));  // one pause per stage
    EXPECT_FALSE(a->is_running());
}

TEST_F(TaskTest, EosEndsOnlyItsReceiver) {
    OKR_CountedPtr<PassStage> a(new PassStage("A", control.get(), 1));
    OKR_CountedPtr<SinkStage> b(new SinkStage("B", control.get(), 2));
    a->set_successor(b.get());
    ASSERT_NE(b->put(dataBlock(7)), -1);  // before the thread runs: queued
    ASSERT_EQ(a->open(), 0);
    ASSERT_EQ(b->open(), 0);
    // This EOS must end a alone. If it were passed on, b would end too and block 8 below would be
    // dropped.
    ASSERT_NE(a->put(OKR_Task::make_message(EOS, nullptr)), -1);
    a->wait();
    EXPECT_FALSE(a->is_running());
    EXPECT_EQ(a->thr_count(), 0u);

    // After its loop a task drops what it is given, payload included.
    EXPECT_EQ(a->put(OKR_Task::make_message(LOG_MESSAGE, new TrackedMessage(u"late"))), 0);
    // release() gives up the handle's hold on the block, so enqueue() has to free it even though
    // it is not queued.
    EXPECT_EQ(a->enqueue(OKR_Task::make_message(LOG_MESSAGE, new TrackedMessage(u"later")).release()), 0);
    EXPECT_EQ(TrackedMessage::alive, 0);

    ASSERT_NE(b->put(dataBlock(8)), -1);
    ASSERT_NE(b->put(OKR_Task::make_message(EOS, nullptr)), -1);
    b->wait();
    EXPECT_EQ(b->seen(), (std::vector<Seen>{{DATA, 7}, {DATA, 8}}));

    const auto sleptBefore = clock.slept();
    stopAll({a.get(), b.get()});
    EXPECT_EQ(clock.slept(), sleptBefore);  // dead tasks: no pause
}

TEST_F(TaskTest, BlocksQueuedBehindEosAreDroppedWithTheirPayloads) {
    OKR_CountedPtr<OKR_Task> t(new OKR_Task("T", control.get(), 50, 4));
    // The queue is filled before open(), which makes it certain that the other blocks are behind
    // EOS when the loop ends.
    ASSERT_NE(t->put(OKR_Task::make_message(EOS, nullptr)), -1);
    ASSERT_NE(t->put(OKR_Task::make_message(LOG_MESSAGE, new TrackedMessage(u"queued"))), -1);
    ASSERT_NE(t->put(OKR_Task::make_message(PROGRESS_MESSAGE, new OKR_Progress_Info)), -1);
    ASSERT_NE(t->put(dataBlock(1)), -1);
    // The payload is still alive while it is queued, so the 0 after wait() shows that the ending
    // task freed it and put() did not.
    EXPECT_EQ(TrackedMessage::alive, 1);
    ASSERT_EQ(t->open(), 0);
    t->wait();
    EXPECT_EQ(TrackedMessage::alive, 0);
    EXPECT_EQ(t->msg_queue()->message_count(), 0u);
}

// Errors that end a stage's loop, and the text its parent receives.
enum class Throw { Assertion, Standard, Other, Prepared };

// Throws from its data handler, and so on the stage's own thread, where an exception that nobody
// caught would end the whole process.
class ThrowStage : public OKR_Task {
  public:
    ThrowStage(OKR_Task* parent, Throw kind) : OKR_Task("T", parent, 50, 9), kind_(kind) {}
    bool handle_data(OKR_MB_Handle) override {
        switch (kind_) {
            case Throw::Assertion:
                throw OKR_AssertionText("(x != 0) not satisfied.");
            case Throw::Standard:
                throw std::runtime_error("kit failure");
            case Throw::Other:
                // An int has no exception base class, so just a catch-all handler can take it.
                throw 42;
            case Throw::Prepared:
                // This exception brings a finished message, which has to reach the parent with its
                // own number 208 and without the usual stream task prefix.
                throw ZUQException(
                    new ZOLT_LOG_Message(2, 50, 208, 0, 9, u"ZUQ5000E: Vorquay Error:\nbad\n"));
        }
        return false;
    }

  private:
    Throw kind_;
};

TEST_F(TaskTest, AnErrorEndsTheStageWithAMessageToTheParent) {
    // The first three kinds are wrapped under number 302, each with its own wording after the
    // prefix. The prepared one passes through unchanged.
    struct {
        Throw kind;
        int32_t number;
        std::string text;
    } cases[] = {
        {Throw::Assertion, 302, "ZUQ9002E: Error in stream task : T::svc():(x != 0) not satisfied.\n"},
        {Throw::Standard, 302, "ZUQ9002E: Error in stream task : T: kit failure\n"},
        {Throw::Other, 302, "ZUQ9002E: Error in stream task : Unexpected exception in T::svc()\n"},
        {Throw::Prepared, 208, "ZUQ5000E: Vorquay Error:\nbad\n"},
    };
    // The control task keeps its records across the cases, so this is the index of the next unread
    // one. Each case must add exactly one record, or the next case would read the wrong one.
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        OKR_CountedPtr<ThrowStage> t(new ThrowStage(control.get(), c.kind));
        ASSERT_EQ(t->open(), 0);
        ASSERT_NE(t->put(dataBlock(1)), -1);
        t->wait();  // the thread ended
        ASSERT_TRUE(control->waitForLogs(seen + 1));
        const LogRecord r = control->logs()[seen++];
        EXPECT_EQ(r.number, c.number);
        // The task id given to the constructor of ThrowStage; the prepared message carries the
        // same 9 itself.
        EXPECT_EQ(r.originator, 9);
        EXPECT_EQ(r.type, 2);
        EXPECT_EQ(r.text, c.text);
        EXPECT_FALSE(t->is_running());
        // The loop has ended by an error and not by EOS, yet later blocks are dropped in the same
        // way, with result 0.
        EXPECT_EQ(t->put(dataBlock(2)), 0);  // dropped from now on
        EXPECT_EQ(t->stop(), 0);
    }
}

TEST_F(TaskTest, BlocksForAMissingSuccessorEndTheLoop) {
    // A progress block, a data block and one of ACE's own types: all three are meant for the
    // successor, and this task has none.
    for (int32_t kind : {int32_t{PROGRESS_MESSAGE}, int32_t{DATA}, int32_t{ACE_Message_Block::MB_PCSIG}}) {
        SCOPED_TRACE(kind);
        const size_t before = control->logs().size();
        OKR_CountedPtr<OKR_Task> t(new OKR_Task("T", control.get(), 50, 5));
        ASSERT_EQ(t->open(), 0);
        OKR_MB_Handle mb =
            kind == PROGRESS_MESSAGE ? OKR_Task::make_message(kind, new OKR_Progress_Info) : dataBlock(0);
        // This changes the type for the ACE case alone; the other two blocks already have the type
        // they need.
        mb->msg_type(static_cast<ACE_Message_Block::ACE_Message_Type>(kind));
        ASSERT_NE(t->put(mb), -1);
        t->wait();
        // One failure gives two records: 301 from send_downstream(), where the check fails, then
        // 302 from svc(), whose loop it ends. Counting from before skips the records of earlier
        // rounds.
        ASSERT_TRUE(control->waitForLogs(before + 2));
        const auto logs = control->logs();
        EXPECT_EQ(logs[before].number, 301);
        EXPECT_NE(logs[before].text.find("T::send_downstream(mb): (next() != 0) not satisfied."),
                  std::string::npos);
        EXPECT_EQ(logs[before + 1].number, 302);
        EXPECT_EQ(logs[before + 1].text,
                  "ZUQ9002E: Error in stream task : T::svc():(next() != 0) not satisfied.\n");
    }
}

TEST_F(TaskTest, UnhandledUserBlocksGoToTheParentOrAreRefused) {
    OKR_CountedPtr<OKR_Task> t(new OKR_Task("T", control.get(), 50, 6));
    ASSERT_EQ(t->open(), 0);
    OKR_Object_Description od = makeDescription();
    ASSERT_NE(t->put(OKR_Task::make_message(BEGIN_OPERATION, &od)), -1);  // refused: no begin_operation here
    ASSERT_NE(t->put(okr_make_done_message(6, &od)), -1);                 // passed to the parent
    ASSERT_NE(t->put(OKR_Task::make_message(ENSURE_SESSION, nullptr)), -1);
    ASSERT_TRUE(control->waitFor([&] { return control->dones().size() == 1; }));
    ASSERT_TRUE(
        control->waitForLogContaining("Refusing (dropping) BEGIN_OPERATION (type==514).  (type=514). "));
    EXPECT_EQ(control->dones()[0].description(), &od);
    EXPECT_TRUE(t->is_running());  // a refusal does not end the task

    // Without a parent the task refuses what it would pass up, and frees it.
    RecordingContext own(50);
    // This constructor takes a context directly, so the refusal is written to own and can be
    // counted apart from the control task's records.
    OKR_CountedPtr<OKR_Task> orphan(new OKR_Task("O", &own, nullptr, 7));
    ASSERT_EQ(orphan->open(), 0);
    ASSERT_NE(orphan->put(OKR_Task::make_message(LOG_MESSAGE, new TrackedMessage(u"lost"))), -1);
    ASSERT_NE(orphan->put(OKR_Task::make_message(EOS, nullptr)), -1);
    orphan->wait();
    EXPECT_EQ(TrackedMessage::alive, 0);
    // Exactly one line: the refused message is reported, while EOS ends the loop without a word.
    ASSERT_EQ(own.lines().size(), 1u);
    EXPECT_NE(own.lines()[0].find("ZUQ9001E: Internal error:   ***  "), std::string::npos);
    EXPECT_NE(own.lines()[0].find("O::refuse(mb): Refusing (dropping) LOG_MESSAGE"), std::string::npos);
    stopAll({t.get(), orphan.get()});
}

TEST_F(TaskTest, SentinelHandsTheCurrentDescriptionToTheHandler) {
    MessageHandlerDouble handler;
    OKR_Object_Description od = makeDescription();
    OKR_CountedPtr<OKR_Task> t(new OKR_Task("T", control.get(), 50, 8));
    // Set by hand, since no BEGIN_OPERATION passes through this task to provide one.
    t->set_current_description(&od);
    t->set_user_message_handler(&handler);
    t->set_error_message_handler(&handler);
    ASSERT_EQ(t->open(), 0);
    // The sentinel is made from a data block, so the description the handler receives cannot come
    // from the block and must be the task's current one.
    OKR_MB_Handle s = dataBlock(0);
    s->msg_type(static_cast<ACE_Message_Block::ACE_Message_Type>(MESSAGE_SENTINEL));
    ASSERT_NE(t->put(s), -1);
    ASSERT_TRUE(handler.waitForDescriptions(1));
    EXPECT_EQ(handler.descriptions()[0], &od);
    EXPECT_EQ(t->header_length(), 20);

    t->clear_user_message_handler();
    // Without a handler the sentinel has to vanish quietly: the handler's count stays at 1 and the
    // parent gets no log record.
    ASSERT_NE(t->put(OKR_Task::make_message(MESSAGE_SENTINEL, nullptr)), -1);
    ASSERT_NE(t->put(OKR_Task::make_message(EOS, nullptr)), -1);
    // EOS is queued behind the second sentinel, so after this wait the sentinel has surely been
    // dealt with.
    t->wait();
    EXPECT_EQ(handler.descriptions().size(), 1u);
    // The error handler has a slot of its own and still works after the user handler was cleared.
    t->error_message_handler()->error(u"failed");
    EXPECT_EQ(handler.errors(), std::vector<std::u16string>{u"failed"});
    EXPECT_TRUE(control->logs().empty());
}

TEST_F(TaskTest, WaterMarksComeFromTheParentAndAFullQueueBlocksTheSender) {
    RecordingContext ctx(50);
    // High mark 2000, low mark 1000. The sink is given no marks itself and must take over these.
    OKR_CountedPtr<ControlTaskDouble> parent(new ControlTaskDouble(&ctx, 2000, 1000));
    OKR_CountedPtr<SinkStage> sink(new SinkStage("S", parent.get(), 1));
    EXPECT_EQ(sink->msg_queue()->high_water_mark(), 2000u);
    EXPECT_EQ(sink->msg_queue()->low_water_mark(), 1000u);
    OKR_CountedPtr<OKR_Task> orphan(new OKR_Task("O", &ctx, nullptr, 2));
    EXPECT_EQ(orphan->msg_queue()->high_water_mark(), 16384u);  // ACE's own marks

    ASSERT_EQ(parent->open(), 0);
    ASSERT_NE(sink->put(dataBlock(0, 980)), -1);  // 1000 bytes each
    ASSERT_NE(sink->put(dataBlock(1, 980)), -1);  // now at the high mark: full

    OKR_MB_Handle extra = dataBlock(2, 980);
    // ACE reads the timeout as a point in time and not as a duration, so the current time is
    // added: the put gives up 20 ms from now.
    ACE_Time_Value soon = ACE_OS::gettimeofday() + ACE_Time_Value(0, 20000);
    // On failure the block stays with extra, which frees it, so block 2 is missing from the list
    // the sink sees at the end.
    EXPECT_EQ(sink->put(extra.get(), &soon), -1);  // would wait: the caller keeps the block
    ASSERT_TRUE(parent->waitForLogContaining(" >putq failed< "));

    std::atomic<bool> returned{false};
    // The sender finds 2000 queued bytes and waits. Taking one block leaves 1000, which is the low
    // mark, and ACE then wakes it. The test also holds if the sink drains the queue first.
    std::thread sender([&] {
        OKR_MB_Handle mb = dataBlock(3, 980);
        EXPECT_NE(sink->put(mb), -1);
        returned = true;
    });
    ASSERT_EQ(sink->open(), 0);  // draining lets the sender go on
    sender.join();
    EXPECT_TRUE(returned);
    // Sent after the join, so block 3 is certain to be ahead of EOS and is not dropped.
    ASSERT_NE(sink->put(OKR_Task::make_message(EOS, nullptr)), -1);
    sink->wait();
    EXPECT_EQ(sink->seen(), (std::vector<Seen>{{DATA, 0}, {DATA, 1}, {DATA, 3}}));
    stopAll({sink.get(), parent.get()});
}

TEST_F(TaskTest, StopTracesAndPausesOnlyForALiveTask) {
    OKR_CountedPtr<OKR_Task> t(new OKR_Task("Traced", control.get(), 70, 3));
    ASSERT_EQ(t->open(), 0);
    const auto before = clock.slept();
    EXPECT_EQ(t->stop(), 0);
    // The task was alive, so stop() sent it a shutdown block and paused for at least a second on
    // the fixture's clock.
    EXPECT_GE(clock.slept() - before, std::chrono::milliseconds(1000));
    ASSERT_TRUE(control->waitForLogContaining("Sending shutdown message 0 to Traced..."));
    ASSERT_TRUE(control->waitForLogContaining("exited with rc = 0"));

    const auto again = clock.slept();
    // The thread is gone by now, so the second stop() must report that, send nothing and not
    // pause.
    EXPECT_EQ(t->stop(), 0);
    EXPECT_EQ(clock.slept(), again);
    ASSERT_TRUE(control->waitForLogContaining("Traced is already dead."));
    for (const auto& r : control->logs()) EXPECT_EQ(r.type, 1) << r.text;  // trace lines only
}

// A stage whose close() (run by ACE on the stage's thread after its loop, when the
// thread count is already 0) holds until the owner's stop() has said the task is dead.
class LateCloseStage : public OKR_Task {
  public:
    LateCloseStage(ControlTaskDouble* parent) : OKR_Task("Late", parent, 70, 11), parent_(parent) {}
    // Blocks the ending thread until stop() has logged that the task is dead. That line must
    // therefore come before stop() waits for the thread; in the other order the two would wait for
    // each other until the limit runs out.
    int close(u_long status) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entered_ = true;
        }
        changed_.notify_all();
        parent_->waitForLogContaining("Late is already dead.");
        // Set after the wait and before the base class finishes the close, so a stop() that
        // returned too early would find it still false.
        closed_ = true;
        return OKR_Task::close(status);
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before the first sleep, so a notification sent earlier is not
        // missed. The result is false if the limit passes first.
        return changed_.wait_for(lock, kvztest::hangGuard(kWaitLimit), [&] { return entered_; });
    }
    // Written by the stage's thread and read by the test's thread, hence atomic.
    std::atomic<bool> closed_{false};

  private:
    ControlTaskDouble* parent_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
};

TEST_F(TaskTest, StopOfAnEndedStageWaitsForItsThreadToFinish) {
    OKR_CountedPtr<LateCloseStage> t(new LateCloseStage(control.get()));
    ASSERT_EQ(t->open(), 0);
    ASSERT_NE(t->put(OKR_Task::make_message(EOS, nullptr)), -1);
    // Makes sure that the stage is inside close() before stop() is called, so that stop() meets an
    // ended loop on a thread that still runs.
    ASSERT_TRUE(t->waitEntered());
    EXPECT_EQ(t->thr_count(), 0u);  // the loop is over, the thread is not
    EXPECT_EQ(t->stop(), 0);
    // The owner may destroy the task now: its thread must be done with it.
    EXPECT_TRUE(t->closed_);
    // stop() has already waited for the thread, and a further wait must still return.
    t->wait();
}

TEST_F(TaskTest, ConsoleEchoWritesEachLineInTheStageThread) {
    ::setenv("ZOLT_DEBUG_CONSOLE", "", 1);
    // The variable is set around the construction alone and the echo appears later, so the task
    // must look at it when it is constructed.
    OKR_CountedPtr<OKR_Task> t(new OKR_Task("E", control.get(), 50, 3));
    ::unsetenv("ZOLT_DEBUG_CONSOLE");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(t->open(), 0);
    ASSERT_NE(t->put(OKR_Task::make_message(BEGIN_OPERATION, nullptr)), -1);
    ASSERT_NE(t->put(OKR_Task::make_message(EOS, nullptr)), -1);
    // The thread has to be finished before the captured output is read, or the echoed line might
    // be missing.
    t->wait();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("E::refuse(mb): Refusing (dropping) BEGIN_OPERATION"), std::string::npos) << out;
    ASSERT_TRUE(
        control->waitForLogContaining("Refusing (dropping) BEGIN_OPERATION"));  // and still to the parent
}

TEST_F(TaskTest, AnUnqueueableErrorReportGoesToStandardOutput) {
    RecordingContext ctx(50);
    // This parent is never opened. It exists to offer a queue that turns every block away.
    OKR_CountedPtr<OKR_Supervisor_Task> dead(new OKR_Supervisor_Task("Dead", &ctx));
    dead->msg_queue()->deactivate();  // every put now fails
    OKR_CountedPtr<ThrowStage> t(new ThrowStage(dead.get(), Throw::Standard));
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(t->open(), 0);
    ASSERT_NE(t->put(dataBlock(0)), -1);
    t->wait();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // With no parent queue to take it, the error text is printed after a warning line, so the
    // report is not lost.
    EXPECT_NE(out.find("* Unable to report error - possible hang. *\nZUQ9002E: Error in stream task : T: kit "
                       "failure\n \n"),
              std::string::npos)
        << out;
    // The shut-down queue's refusal is no internal error.
    for (const std::string& line : ctx.lines())
        EXPECT_EQ(line.find(" >putq failed< "), std::string::npos) << line;
}

TEST(SupervisorTask, LogsThenEndsAtTheFirstDoneNotice) {
    RecordingContext ctx(50);
    OKR_CountedPtr<OKR_Supervisor_Task> s(new OKR_Supervisor_Task("Sup", &ctx));
    EXPECT_EQ(s->task_id(), 0);
    EXPECT_EQ(s->parent(), nullptr);
    // All four blocks are queued before open(), so their order is fixed: one refused, one logged,
    // the done notice, and one that comes too late.
    ASSERT_NE(s->put(OKR_Task::make_message(BEGIN_SESSION, nullptr)), -1);
    ASSERT_NE(s->put(OKR_Task::make_message(LOG_MESSAGE, new TrackedMessage(u"hello"))), -1);
    // The done notice ends the supervisor's loop by itself; no EOS is sent.
    ASSERT_NE(s->put(okr_make_done_message(1, nullptr)), -1);
    ASSERT_NE(s->put(OKR_Task::make_message(LOG_MESSAGE, new TrackedMessage(u"after"))), -1);
    ASSERT_EQ(s->open(), 0);
    s->wait();
    const auto lines = ctx.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Sup::refuse(mb): Refusing (dropping) BEGIN_SESSION (type==516)."),
              std::string::npos);
    EXPECT_EQ(lines[1], "hello");
    EXPECT_EQ(TrackedMessage::alive, 0);  // the one behind the done notice was dropped
}

TEST(TaskStream, PrintsItsName) {
    RecordingContext ctx(50);
    // The task is never opened: printing and the default block size need no running thread.
    OKR_CountedPtr<OKR_Task> t(new OKR_Task("VORN_Send_Task", &ctx, nullptr, 1));
    std::ostringstream os;
    os << *t;
    EXPECT_EQ(os.str(), "[OKR_Task name=\"VORN_Send_Task\"]");
    EXPECT_EQ(t->block_size(), 131072);
}

}  // namespace
