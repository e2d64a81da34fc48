// The request loop and the opening exchange against a scripted service peer, and the error flag.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "tests/engine/control/control-fixture.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace ctrltest {
namespace {

using RequestLoop = ControlTest;
using Peer = kvztest::ServicePeer;

// The code defaults to 0, and the recording handler sees the message as type 111.
StopMessage stop(int32_t code = 0) {
    StopMessage m;
    m.setCode(code);
    return m;
}

ErrorPMessage errorP(int32_t code) {
    ErrorPMessage m;
    m.setText(u"the service failed");
    m.setCode(code);
    return m;
}

// Recorded as type 117. Tests send it ahead of another message to show that a log line ends
// neither the loop nor an opening wait.
LogMessage logMessage() {
    LogMessage m;
    m.setText(u"a line");
    m.setMsgId(161);
    return m;
}

// Runs the loop on a thread of its own; the result within 20 s, or none.
std::optional<int> runLoop(ZOLT_Control& ctrl) {
    auto result = std::async(std::launch::async, [&ctrl] { return ctrl.run(); });
    // The future of std::async blocks in its destructor until the task is done, so a hanging loop
    // must be released through its socket before this function can return.
    if (result.wait_for(kvztest::hangGuard()) != std::future_status::ready) {
        ::shutdown(ctrl.portal.fd(), SHUT_RDWR);  // ends the loop so the test can finish
        result.wait();
        return std::nullopt;
    }
    return result.get();
}

TEST_F(RequestLoop, StopEndsTheLoopOfBackintAndLibraryRuns) {
    for (int32_t kind : {5, 6}) {
        Peer& peer = startPeer({Peer::send(stop())});
        ZOLT_Control& ctrl = kind == 5 ? backint("backup") : library(6);
        EXPECT_EQ(runLoop(ctrl), 0) << "kind " << kind;
        EXPECT_EQ(ctrl.geterror(), 0);
        EXPECT_EQ(HandlerLog::instance().seen(), std::vector<int32_t>{111});
        // Destroys the controller, and with it the connection, before the peer is asked whether
        // its script ran to the end.
        ctrl_.reset();
        EXPECT_TRUE(peer.finish());
        // The handler log is shared by both passes; without the reset the second would see 111
        // twice.
        HandlerLog::instance().reset();
    }
}

TEST_F(RequestLoop, StopDoesNotEndTheLoopOfAControllerStillOfKind2) {
    // The log message after the stop proves that the loop kept reading, and the close then gives
    // it a way to end.
    startPeer({Peer::send(stop()), Peer::send(logMessage()), Peer::close()});
    ZOLT_Control& ctrl = library(2);
    EXPECT_EQ(runLoop(ctrl), 2);  // only the closed connection ended it
    EXPECT_EQ(HandlerLog::instance().seen(), (std::vector<int32_t>{111, 117}));
    EXPECT_EQ(ctrl.geterror(), 2);
}

TEST_F(RequestLoop, ErrorPInTheLoopLeavesFlag2AndTheLoopGoesOn) {
    startPeer({Peer::send(errorP(1)), Peer::send(stop())});
    ZOLT_Control& ctrl = library(6);
    // The loop's result and the error flag are separate: the stop still yields 0 while the flag
    // stays at 2.
    EXPECT_EQ(runLoop(ctrl), 0);
    EXPECT_EQ(ctrl.geterror(), 2);
    EXPECT_EQ(HandlerLog::instance().seen(), (std::vector<int32_t>{113, 111}));
}

TEST_F(RequestLoop, ErrorPDuringTheOpeningFailsTheWaitAndTheRun) {
    startPeer({Peer::send(errorP(1))});
    ZOLT_Control& ctrl = library(6);
    EXPECT_EQ(ctrl.recvConfigMessage(), -1);
    EXPECT_EQ(ctrl.stat_info.status(), 0);
    // The text reaches the log through the control task, so it may appear only after
    // recvConfigMessage() has returned.
    ASSERT_TRUE(log_.waitFor("ZUQ9001E"));
    EXPECT_NE(log_.textOf("ZUQ9001E").find("recvConfigMessage(): Got ErrorPMessage."), std::string::npos);
    // The handler's flag 1, then the control task's reaction to the internal error.
    EXPECT_EQ(ctrl.geterror(), 2);
}

TEST_F(RequestLoop, ARequestWithoutHandlerEndsTheLoop) {
    TextMessage unknown;  // type 115: no handler is ever registered for it
    startPeer({Peer::send(unknown)});
    ZOLT_Control& ctrl = library(6);
    EXPECT_EQ(runLoop(ctrl), 2);
    EXPECT_EQ(ctrl.geterror(), 2);
    ASSERT_TRUE(log_.waitFor("ZUQ2006E"));
    EXPECT_EQ(log_.textOf("ZUQ2006E"), "ZUQ2006E: General exception in dispatcher. Exiting ...\n");
}

// The same message as in the loop test, but an opening wait reports it as ZUQ9001E and returns -1,
// where the loop reports ZUQ2006E and returns 2.
TEST_F(RequestLoop, ARequestWithoutHandlerFailsTheOpening) {
    TextMessage unknown;
    startPeer({Peer::send(unknown)});
    ZOLT_Control& ctrl = library(6);
    EXPECT_EQ(ctrl.recvConfigMessage(), -1);
    ASSERT_TRUE(log_.waitFor("ZUQ9001E"));
    EXPECT_NE(log_.textOf("ZUQ9001E").find("No message handler registerd for message from Kestel."),
              std::string::npos);
    EXPECT_EQ(ctrl.geterror(), 2);  // the control task's reaction to an internal error
}

TEST_F(RequestLoop, ATableRowWithoutClassIsSkipped) {
    // Type 117 is listed without a factory, so the log message meets the same failure as a type
    // that is not in the table at all.
    const ZOLT_RequestHandlerRow rows[] = {{117, "LogMessageHandler", nullptr},
                                           {101, "ConfigMessageHandler", makeRecordingHandler}};
    rows_ = rows;
    startPeer({Peer::send(logMessage())});
    ZOLT_Control& ctrl = library(6);
    EXPECT_EQ(ctrl.recvConfigMessage(), -1);
    EXPECT_TRUE(HandlerLog::instance().seen().empty());
    ASSERT_TRUE(log_.waitFor("ZUQ9001E"));
    EXPECT_NE(log_.textOf("ZUQ9001E").find("No message handler registerd"), std::string::npos);
}

// Checks the number of rows and the order of their types; the class column is not looked at.
TEST_F(RequestLoop, TheLibraryTableHasTheTenRowsInOrderAndNoClassesYet) {
    const int32_t order[] = {109, 105, 120, 111, 101, 103, 107, 113, 117, 119};
    const auto table = zolt_requestHandlerTable();
    // Must be an ASSERT: the loop below runs to table.size(), and a longer table would read past
    // the ten entries of order.
    ASSERT_EQ(table.size(), 10u);
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].type, order[i]);
}

TEST_F(RequestLoop, ALogBeforeTheConfigIsHandledAndTheWaitGoesOn) {
    startPeer({Peer::send(logMessage()), Peer::send(ConfigMessage())});
    ZOLT_Control& ctrl = library(6);
    EXPECT_EQ(ctrl.recvConfigMessage(), 0);
    EXPECT_EQ(HandlerLog::instance().seen(), (std::vector<int32_t>{117, 101}));
    // The status goes to 1 with the config; where ErrorP fails the opening it stays 0.
    EXPECT_EQ(ctrl.stat_info.status(), 1);
}

TEST_F(RequestLoop, AStopInsteadOfTheConfigFailsQuietly) {
    startPeer({Peer::send(stop(2))});
    ZOLT_Control& ctrl = library(6);
    EXPECT_EQ(ctrl.recvConfigMessage(), -1);
    EXPECT_EQ(ctrl.geterror(), 0);
    ctrl_.reset();  // drains the control task's queue
    // An absence cannot be waited for, so the count means something only once the queue has been
    // drained.
    EXPECT_EQ(log_.count("ZUQ9001E"), 0u);
}

TEST_F(RequestLoop, TheBackupWaitYieldsTheHandlersPosition) {
    // Sets what the recording handler returns for type 103; recvBackupMessage() passes that 3 on,
    // and the log message before it does not disturb the wait.
    HandlerLog::instance().results[103] = 3;
    startPeer({Peer::send(logMessage()), Peer::send(BackupMessage())});
    ZOLT_Control& ctrl = library(6);
    EXPECT_EQ(ctrl.recvBackupMessage(), 3);
}

TEST_F(RequestLoop, AFailingHandlerFailsTheOpening) {
    // A handler exists here but returns -1, which is reported with a different text than a missing
    // handler.
    HandlerLog::instance().results[101] = -1;
    startPeer({Peer::send(ConfigMessage())});
    ZOLT_Control& ctrl = library(6);
    EXPECT_EQ(ctrl.recvConfigMessage(), -1);
    ASSERT_TRUE(log_.waitFor("ZUQ9001E"));
    EXPECT_NE(log_.textOf("ZUQ9001E").find("Invalid MessageType from Kestel."), std::string::npos);
}

TEST_F(RequestLoop, BrokenFramingFailsTheOpening) {
    // Sends raw units instead of a built message, so the header is malformed and no handler is
    // ever chosen.
    startPeer({Peer::rawUnits(u":lenXth{4}ab")});
    ZOLT_Control& ctrl = library(6);
    EXPECT_EQ(ctrl.recvConfigMessage(), -1);
    ASSERT_TRUE(log_.waitFor("ZUQ9001E"));
    EXPECT_NE(log_.textOf("ZUQ9001E").find("Socket Error while connecting to Kestel."), std::string::npos);
}

TEST_F(RequestLoop, TheOpeningGivesUpAfterTenMinutes) {
    startPeer({Peer::hold(std::chrono::seconds(60))});
    ZOLT_Control& ctrl = library(6);
    auto result = std::async(std::launch::async, [&ctrl] { return ctrl.recvConfigMessage(); });
    // The wait measures on the installed clock: move it past the limit until the wait gives up.
    kvztest::waitUntil([&] {
        if (kvztest::isReady(result)) return true;
        // 601 seconds is just past the ten-minute limit. The step is repeated because the waiting
        // thread may take its start time after an earlier step, which then would not count.
        clock_.advance(std::chrono::seconds(601));
        return false;
    });
    // Stops the test before get(), which would block on a wait that has not given up.
    ASSERT_TRUE(kvztest::isReady(result));
    EXPECT_EQ(result.get(), -1);
    ASSERT_TRUE(log_.waitFor("ZUQ2021E"));
    EXPECT_NE(log_.textOf("ZUQ2021E").find("Connection to KesTEL lost: KesTEL sent nothing and took nothing"),
              std::string::npos);
    // The timeout is reported as a lost connection and not also as an internal error.
    EXPECT_EQ(log_.count("ZUQ9001E"), 0u);
}

TEST_F(RequestLoop, TheServiceClosingEndsTheLoopAndBackendStillRuns) {
    const std::filesystem::path dir = kvztest::makeTempDir("ctrl-backend");
    ASSERT_FALSE(dir.empty());
    // A non-zero exit status and a shell killed by a signal both count as failure and add
    // ZUQ2011E; the other three ids appear in every case.
    const struct {
        const char* exit;
        bool failed;
    } cases[] = {{"exit 0", false}, {"exit 3", true}, {"kill -9 $$", true}};
    for (const auto& c : cases) {
        const std::filesystem::path marker = dir / "ran";
        // Otherwise the marker of the previous case would satisfy the exists() check even if the
        // command had not run.
        std::filesystem::remove(marker);
        startPeer({Peer::close()});
        ZOLT_Control& ctrl = library(6);
        // Writing $0 to the marker shows both that the command ran and that /bin/sh ran it.
        ctrl.stat_info.backend = kvz::widen("echo \"$0\" > '" + marker.string() + "'; " + c.exit);
        EXPECT_EQ(runLoop(ctrl), 2);
        EXPECT_EQ(ctrl.geterror(), 2);
        EXPECT_TRUE(std::filesystem::exists(marker));
        EXPECT_EQ(kvztest::lines(marker), std::vector<std::string>{"/bin/sh"});
        // The controller has to be gone before the ids are compared, so that messages still queued
        // have reached the log.
        ctrl_.reset();
        EXPECT_EQ(log_.userIds(),
                  (c.failed ? std::vector<std::string>{"ZUQ2004E", "ZUQ2015I", "ZUQ2016I", "ZUQ2011E"}
                            : std::vector<std::string>{"ZUQ2004E", "ZUQ2015I", "ZUQ2016I"}))
            << c.exit;
        // Each case compares the complete list of ids, so nothing may be left over from the one
        // before.
        log_.clear();
    }
    std::filesystem::remove_all(dir);
}

TEST_F(RequestLoop, AnEmptyBackendRunsNothing) {
    startPeer({Peer::send(stop())});
    ZOLT_Control& ctrl = library(6);
    EXPECT_EQ(runLoop(ctrl), 0);
    ctrl_.reset();
    // The counts are unsigned, so a sum of 0 means that none of the three backend messages was
    // logged.
    EXPECT_EQ(log_.count("ZUQ2015I") + log_.count("ZUQ2016I") + log_.count("ZUQ2011E"), 0u);
}

TEST(ErrorFlag, OnlyRisesUntilTheRunStartResetsIt) {
    kvz::FastClock clock;
    kvz::ScopedClock scoped(clock);
    RecordingLog log;
    // Installs the test's own log for the whole process. The inner block makes sure the controller
    // is destroyed before the previous context is put back.
    OKR_Log_Context* previous = LOG_context_.exchange(&log);
    {
        kvztest::ServicePeer peer({});
        MapEnv env({{"KESTEL_PORT", std::to_string(peer.port())}});
        peer.start();
        ZOLT_ControlSetup setup;
        setup.env = &env;
        ZOLT_Control ctrl("obj", nullptr, 2, 65536, nullptr, nullptr, setup);
        ctrl.stat_info.database = 6;
        ctrl.stat_info.type = 2;  // a library restore
        const struct {
            int32_t set;
            // The flag keeps the highest value: after 2, setting 1 or -1 leaves it at 2. Only 0
            // lowers it, after which 1 counts again.
            int32_t expected;
        } steps[] = {{1, 1}, {2, 2}, {1, 2}, {0, 0}, {2, 2}, {-1, 2}, {0, 0}, {1, 1}};
        for (const auto& s : steps) {
            ctrl.setError(s.set);
            EXPECT_EQ(ctrl.geterror(), s.expected) << "after " << s.set;
        }
    }
    LOG_context_.exchange(previous);
}

}  // namespace
}  // namespace ctrltest

namespace ctrltest {
namespace {

TEST_F(RequestLoop, TheDestructorEndsARunningLoopAndClosesTheConnection) {
    Peer& peer = startPeer({Peer::collect()});
    ZOLT_Control& ctrl = library(6);
    ctrl.stat_info.backend = u"exit 0";
    std::promise<int> result;
    // Started by hand rather than with thread_run(), so that the result of run() can be caught in
    // the promise. The thread uses ctrl and result by reference, so both must outlive it.
    ctrl.loop_thread = std::thread([&ctrl, &result] { result.set_value(ctrl.run()); });
    ctrl_.reset();  // returns only after the loop thread and the control task have ended
    auto ended = result.get_future();
    ASSERT_TRUE(kvztest::isReady(ended));
    // The same result as when the service closes the connection.
    EXPECT_EQ(ended.get(), 2);
    EXPECT_TRUE(peer.finish());  // the peer saw the end of the stream
    // Once the controller is gone, the global log context is the fixture's log again.
    EXPECT_EQ(LOG_context_.get(), &log_);
}

TEST_F(RequestLoop, ControllersFollowOneAnotherInOneProcess) {
    for (int run = 0; run < 3; ++run) {
        // The script fixes the order of the calls below: config received, message 203 sent back,
        // then the loop that the stop ends.
        Peer& peer = startPeer({Peer::send(ConfigMessage()), Peer::expect(203), Peer::send(stop())});
        ZOLT_Control& ctrl = library(6);
        EXPECT_EQ(ctrl.geterror(), 0) << run;  // a new run starts without the old run's flag
        EXPECT_EQ(ctrl.recvConfigMessage(), 0) << run;
        EXPECT_EQ(ctrl.sendConfigOkMessage(), 0) << run;
        EXPECT_EQ(runLoop(ctrl), 0) << run;
        // Leaves the flag raised on purpose, so that the first check of the next round would
        // notice if it carried over.
        ctrl.setError(2);
        ctrl_.reset();
        EXPECT_TRUE(peer.finish()) << ::testing::PrintToString(peer.failures());
    }
}

}  // namespace
}  // namespace ctrltest
