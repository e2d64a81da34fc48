// The operations on a built session: the close protocol, the end of an operation, and the
// teardown order of its stages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "tests/pipeline/session-fixture.h"
#include "tests/support/wait.h"

namespace {

using sessiontest::SessionTest;

// A second thread blocks in waitToClose() while this one hands out the signals one by one. Close
// and stop are both needed, in either order and whether given before or during the wait; an error
// alone ends it and leaves the session both closed and stopped.
TEST_F(SessionTest, WaitToCloseReturnsOnceTheSessionIsClosedAndStopped) {
    enum Signal { Close, Stop, Error };
    struct Row {
        const char* name;
        std::vector<Signal> before;  // given before the wait begins
        std::vector<Signal> during;  // given while it waits; it returns after the last
    };
    const Row rows[] = {
        {"close, then stop", {}, {Close, Stop}},
        {"stop, then close", {}, {Stop, Close}},
        {"error alone", {}, {Error}},
        {"close and stop before the wait", {Close, Stop}, {}},
        {"stop before, close during the wait", {Stop}, {Close}},
    };
    controller_.function = 2;
    controller_.kind = 6;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Control_Session* s = build(0, 1, 0);
        auto give = [&](Signal signal) {
            if (signal == Close) s->signalClose();
            if (signal == Stop) s->gotStopMessage();
            if (signal == Error) s->signalError();
        };
        for (Signal signal : row.before) give(signal);
        // Written by the waiting thread and read by this one, hence atomic.
        std::atomic<bool> returned{false};
        auto waiter = std::async(std::launch::async, [&] {
            s->waitToClose();
            returned = true;
        });
        for (size_t i = 0; i < row.during.size(); ++i) {
            // The wait must still be going on before each signal. For "close, then stop" that is
            // checked with nothing given at i = 0, and with just the close given at i = 1.
            EXPECT_FALSE(returned.load()) << "before signal " << i;
            give(row.during[i]);
        }
        ASSERT_EQ(waiter.wait_for(kvztest::hangGuard()), std::future_status::ready);
        EXPECT_TRUE(s->isClosed());
        EXPECT_TRUE(s->isStopped());
        s->waitToClose();  // later waits return at once
        destroy(s);
    }
}

// The end of an operation must arrive at the read stages as one END message each, whether the
// session finds them in io_mod_ or through the controller. The rows vary where the stage is
// recorded and whether a head exists or still runs.
TEST_F(SessionTest, EndOperationReachesTheEndOfTheSessionOnce) {
    struct Row {
        const char* name;
        int32_t function;
        bool headDead;       // the head's thread has ended before the call
        bool readStageInIo;  // the caller's read stage is recorded in io_mod_
        int readStages;      // read stages the controller lists
    };
    const Row rows[] = {
        {"restore, read stage in io_mod_", 2, false, true, 0},
        {"restore whose head has ended", 2, true, true, 0},
        {"backup without head, the controller's read stages", 1, false, false, 2},
    };
    controller_.kind = 6;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        controller_.function = row.function;
        Control_Session* s = build(0, 1, 0);
        std::vector<kvztest::Recording_Sink*> readers;
        controller_.readStages.clear();
        if (row.readStageInIo) {
            // Starting without a parent shows that end_operation() sets one: the check below
            // expects the supervisor there.
            auto* reader = sink(nullptr);  // a read stage without parent
            s->io_mod_.insert(
                std::make_unique<Control_Module>(reader, 1, static_cast<uint32_t>(reader->task_id())));
            readers.push_back(reader);
        }
        for (int i = 0; i < row.readStages; ++i) {
            // These readers belong to the caller, not the session: they are listed in the
            // controller and stay out of io_mod_, so the test has to stop them itself.
            readers.push_back(sink(supervisor_.get()));
            controller_.readStages.push_back(readers.back());
        }
        // With the head's thread over, a message routed through the head would not be passed on,
        // yet the reader must still get its END.
        if (row.headDead) s->getHead()->stop();

        const int rc = s->end_operation();
        EXPECT_GE(rc, 1) << "the read stage's queue count";
        for (auto* r : readers) {
            // The reader handles its queue on its own thread, so the END is waited for. At least
            // one is enough here; the exact count is taken at the bottom, once the readers have
            // stopped and no late second END can slip in.
            EXPECT_TRUE(
                r->events.wait([&] { return std::count(r->kinds.begin(), r->kinds.end(), "END") >= 1; }));
            EXPECT_EQ(r->parent(), supervisor_.get());
        }
        EXPECT_EQ(s->end_operation(), 0);  // the second call sends nothing
        if (!s->getHead()) {
            EXPECT_EQ(s->end_stream(), 0);
        }
        for (auto* r : readers) {
            if (!row.readStageInIo) r->stop();  // the session stops the one in io_mod_
        }
        destroy(s);
        // The readers outlive the session because sinks_ still holds them.
        for (auto* r : readers) EXPECT_EQ(ends(r), 1u);
    }
}

// A stage is stopped after the stages that feed it, so the expected list follows the data: from
// files to storage for a backup, from storage to files for a restore. The order is read from the
// shutdown lines logged by the supervisor.
TEST_F(SessionTest, TeardownStopsTheStagesInTheOrderTheDataFlows) {
    struct Row {
        const char* name;
        int32_t function;
        std::vector<std::string> stops;
    };
    const Row rows[] = {
        {"backup",
         1,
         {"File_Send_Task(0)", "File_Send_Task(1)", "Compress_Zip_Task", "Compress_Zip_Task",
          "Multiplexor_Input_Task", "Multiplexor_Input_Task", "Multiplexor_Output_Task", "VORN_Send_Task"}},
        {"restore",
         2,
         {"VORN_Get_Task", "Demultiplexor_Input_Task", "Demultiplexor_Output_Task",
          "Demultiplexor_Output_Task", "Compress_Unzip_Task", "Compress_Unzip_Task", "File_Get_Task(0)",
          "File_Get_Task(1)"}},
    };
    controller_.kind = 5;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        controller_.function = row.function;
        controller_.released.clear();
        // Two streams with compression give eight stages. In the backup these are two file
        // senders, two compressors, two multiplexor inputs, one multiplexor output and one storage
        // sender; the restore mirrors them.
        Control_Session* s = build(3, 2, 1);
        // Taken now, since the session no longer exists when the released serials are compared.
        const uint16_t serial = s->getSerial();
        {
            // Lines logged while the session was built must not mix with those of its teardown.
            // Its stages are still running and may log, so the list is cleared under the lock.
            std::lock_guard<std::mutex> lock(supervisor_->events.mutex);
            supervisor_->logs.clear();
        }
        destroy(s);
        EXPECT_EQ(controller_.released, std::vector<uint16_t>{serial});
        // The group takes the name up to the three dots: "Sending shutdown message 0 to
        // File_Send_Task(0)..." yields "File_Send_Task(0)".
        EXPECT_EQ(names(R"(Sending shutdown message 0 to (\S+)\.\.\.)", row.stops.size()), row.stops);
    }
}

}  // namespace
