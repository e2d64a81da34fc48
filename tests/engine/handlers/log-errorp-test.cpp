// The Log, ErrorP and RestoreEnd requests, and the handler rows.
#include <chrono>
#include <thread>

#include "engine/handlers/errorp-message-handler.h"
#include "framework/msg/handler-registry.h"
#include "tests/engine/handlers/handler-fixture.h"
#include "tests/support/wait.h"

namespace handlertest {
namespace {

ErrorPMessage errorP(int32_t code) {
    ErrorPMessage m;
    m.setText(u"the service failed");
    m.setCode(code);
    return m;
}

LogMessage logMessage(int32_t number, const std::u16string& text) {
    LogMessage m;
    m.setText(text);
    m.setMsgId(number);
    return m;
}

using Handlers = HandlerTest;

TEST_F(Handlers, EveryRowMakesItsHandlerForTheController) {
    const auto rows = kvz::handlers::requestHandlerRows();
    ASSERT_EQ(rows.size(), 10u);
    startPeer({Peer::collect()});
    ZOLT_Control& ctrl = library(6);
    for (const auto& row : rows) {
        if (!row.createFor) continue;
        auto handler = row.createFor(row.type, ctrl);
        EXPECT_EQ(handler->getType(), row.type) << row.className;
        EXPECT_EQ(dynamic_cast<ZOLT_RequestHandler&>(*handler).control(), &ctrl) << row.className;
        // The class registry knows the class by name and makes default instances of type 0.
        auto made = OKR_HandlerRegistry::instance().create(row.className);
        ASSERT_TRUE(made) << row.className;
        EXPECT_EQ(made->getType(), 0);
    }
}

TEST_F(Handlers, InstallMakesTheRowsTheControllersTable) {
    const auto before = zolt_requestHandlerTable();
    kvz::handlers::installRequestHandlers();
    EXPECT_EQ(zolt_requestHandlerTable().data(), kvz::handlers::requestHandlerRows().data());
    zolt_installRequestHandlers(before);
}

TEST_F(Handlers, AnErrorPInTheOpeningFailsItWithFlag2) {
    // The handler sets 1 for code 1 and 2 otherwise; the opening then fails with an internal
    // error of the controller, which raises the flag to 2 once its line is fanned out.
    for (int32_t code : {0, 1, 2, 3}) {
        startPeer({Peer::send(errorP(code)), Peer::collect()});
        ZOLT_Control& ctrl = library(6);
        EXPECT_EQ(ctrl.recvConfigMessage(), -1) << code;
        kvztest::waitUntil([&] { return ctrl.geterror() == 2; });
        EXPECT_EQ(ctrl.geterror(), 2) << code;
        finish();
    }
}

TEST_F(Handlers, ErrorPInTheLoopEndsAsFlag2) {
    playLibrary(1, {Peer::send(errorP(1))});
    EXPECT_EQ(runLoop(*ctrl_), 0);
    EXPECT_EQ(ctrl_->geterror(), 2);
    finish();
}

TEST_F(Handlers, LogIsLoggedWhenTheVerbosityAdmitsItsNumber) {
    for (int32_t verbosity : {50, 49}) {
        log_.clear();
        log_.setVerbosity(verbosity);
        playLibrary(1, {Peer::send(logMessage(161, u"ZUQ1215I: Average transmission rate was 1 GB/h.\n")),
                        Peer::send(logMessage(150, u"ZUQ0150E: marker line\n"))});
        EXPECT_EQ(runLoop(*ctrl_), 0);
        finish();  // the control task has delivered everything once the controller is gone
        EXPECT_EQ(log_.count("ZUQ1215I"), verbosity >= 50 ? 1u : 0u) << verbosity;
        for (const auto& line : log_.lines())
            if (line.text.find("ZUQ1215I") != std::string::npos) {
                EXPECT_EQ(line.number, 161);
                EXPECT_EQ(line.originator, 0);
            }
    }
}

// The loop thread of a library run logs through the run: a failure the service reports after the
// opening goes back as an InfoMessage and fails the run, and a failed object reaches the host.
TEST_F(Handlers, TheLoopThreadsMessagesReachTheRun) {
    playLibrary(1, {Peer::send(logMessage(155, u"ZUQ1234E: the service failed\n")),
                    Peer::send(logMessage(150, u"/db/obj1"))});
    ctrl_->setCallbacks(kRecordingHost);
    ASSERT_EQ(ctrl_->thread_run(), 0);
    kvztest::waitUntil([&] {
        return ctrl_->loop_ended.load() && ctrl_->geterror() == 2 &&
               HostLines::instance().holds("#ERROR /db/obj1");
    });
    EXPECT_TRUE(ctrl_->loop_ended.load());
    EXPECT_EQ(ctrl_->geterror(), 2);
    EXPECT_TRUE(HostLines::instance().holds("#ERROR /db/obj1"));
    size_t infos = 0;
    for (const auto& f : finish())
        if (f.type == InfoMessage::kType &&
            kvztest::decodeFrame<InfoMessage>(f).getText() == u"ZUQ1234E: the service failed\n")
            ++infos;
    EXPECT_EQ(infos, 1u);
}

TEST_F(Handlers, RestoreEndAnswersNothing) {
    RestoreEndMessage end;
    end.setText(u"");
    playLibrary(2, {Peer::send(end)});
    EXPECT_EQ(runLoop(*ctrl_), 0);
    EXPECT_EQ(ctrl_->geterror(), 0);
    EXPECT_TRUE(replyTypes(finish()).empty());
}

}  // namespace
}  // namespace handlertest
