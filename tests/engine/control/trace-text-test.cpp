// Trace texts over the trace channel, against a real receiving trace connection on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/control/control-mutexes.h"
#include "tests/engine/control/control-fixture.h"
#include "tests/support/name-bytes.h"

namespace ctrltest {
namespace {

using Peer = kvztest::ServicePeer;

TraceMessage trace(std::u16string text) {
    TraceMessage m;
    m.setText(std::move(text));
    return m;
}

// The service's end of the trace channel: collects every payload on a thread of its own.
class Receiver {
  public:
    int32_t port() const { return channel_.getPort(); }
    void start() {
        // Runs zolt_receiveTrace beside the test, so the test can send while the payloads are
        // collected. The lambda uses this object's members, so the thread has to be joined through
        // finish() before the Receiver goes: destroying a std::thread that is still joinable ends
        // the process.
        thread_ = std::thread([this] {
            zolt_receiveTrace(
                channel_,
                [this](std::string_view payload) {
                    std::lock_guard lock(mutex_);
                    payloads_.emplace_back(payload);
                },
                10000);
        });
    }
    // Waits until the sender's end closed.
    std::vector<std::string> finish() {
        // The join comes before the lock. The callback needs the same mutex for each payload, so
        // joining while holding it could block both threads for good.
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return payloads_;
    }
    // Takes the pending connection and resets it at once, so the sender's next write fails.
    void resetPeer() {
        // The sender has to be connected already, so openTraceChannel() comes before this call.
        const int fd = channel_.accept(5000);
        ASSERT_GE(fd, 0);
        // Linger switched on with a time of zero makes closing the socket send a reset instead of
        // an orderly end. After an orderly end the sender's first write could still succeed, and
        // the failure would show up one text too late.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        channel_.close();
    }

  private:
    ZOLT_TraceConnection channel_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> payloads_;
};

// A port that nobody listens on.
int32_t closedPort() {
    // The listener lives only until the return, so the port number was free a moment ago and a
    // connection to it is refused.
    ZOLT_TraceConnection listener;
    return listener.getPort();
}

// Texts sent before the channel is open collect in trace_backlog, and the next send after opening
// puts them out ahead of its own text. The tests drive this by choosing when the channel opens and
// when its peer goes away.
class TraceText : public ControlTest {
  protected:
    ZOLT_Control& traced() {
        startPeer({});
        ZOLT_Control& ctrl = library(6);
        ctrl.stat_info.traceflags = 1;
        return ctrl;
    }
    int send(ZOLT_Control& ctrl, std::u16string text) {
        TraceMessage m = trace(std::move(text));
        return ctrl.sendTraceMessage(m);
    }
    // Sends `text` (which must return 0) with the fallback log on the console; what reached the
    // standard output meanwhile.
    std::string sendOnConsole(ZOLT_Control& ctrl, std::u16string text) {
        // The fallback log is one instance shared by the whole process, so its console setting is
        // put back as it was found.
        OKR_Log_Context& fallback = OKR_Log_Context::instance();
        const bool console = fallback.console();
        fallback.consoleOn();
        testing::internal::CaptureStdout();
        // An EXPECT and not an ASSERT, which cannot be used in a function returning a string; the
        // capture also has to be ended whatever the result.
        EXPECT_EQ(send(ctrl, std::move(text)), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        if (!console) fallback.consoleOff();
        return out;
    }
    // Copies under sendMutex because the control task's thread adds texts as well. The backlog
    // must exist, since the pointer is dereferenced unchecked.
    std::vector<std::u16string> backlog(ZOLT_Control& ctrl) {
        std::lock_guard lock(sendMutex);
        return {ctrl.trace_backlog->begin(), ctrl.trace_backlog->end()};
    }
};

TEST_F(TraceText, BacklogGoesFirstOldestFirstEachWithItsZeroByte) {
    ZOLT_Control& ctrl = traced();
    EXPECT_EQ(send(ctrl, u"one"), 0);
    EXPECT_EQ(send(ctrl, u"two"), 0);
    EXPECT_EQ(backlog(ctrl), (std::vector<std::u16string>{u"one", u"two"}));

    Receiver receiver;
    receiver.start();
    ASSERT_EQ(ctrl.openTraceChannel(receiver.port()), 0);
    EXPECT_TRUE(ctrl.trace_open);
    EXPECT_TRUE(ctrl.trace_started);
    // A name in a trace text goes out as its own bytes: no two names alike.
    for (const std::string& name : kvztest::kNameBytes)
        EXPECT_EQ(send(ctrl, kvz::fromMultibyte("file " + name)), 0);
    EXPECT_TRUE(backlog(ctrl).empty());
    // An empty text is still sent: its payload is the zero byte alone.
    EXPECT_EQ(send(ctrl, u""), 0);
    // Closing the sender's end is what lets the receiving thread come to its end, so this has to
    // precede finish().
    ctrl.trace_channel.reset();

    using namespace std::string_literals;
    // The s suffix keeps the zero byte: "one\0"s has four characters, while a plain literal turned
    // into a string would stop at "one".
    std::vector<std::string> wanted{"one\0"s, "two\0"s};
    for (const std::string& name : kvztest::kNameBytes) wanted.push_back("file " + name + '\0');
    wanted.push_back("\0"s);
    EXPECT_EQ(receiver.finish(), wanted);
    EXPECT_EQ(ctrl.geterror(), 0);
}

TEST_F(TraceText, ReceiverGoneDuringTheBacklogStopsTracingWithOneReport) {
    ZOLT_Control& ctrl = traced();
    send(ctrl, u"first");
    send(ctrl, u"second");
    Receiver receiver;
    ASSERT_EQ(ctrl.openTraceChannel(receiver.port()), 0);
    // The reset falls between connecting and the next send, so the first write to meet it is that
    // of a backlog text.
    receiver.resetPeer();

    const std::string out = sendOnConsole(ctrl, u"current");

    size_t reports = 0;
    for (size_t at = out.find("ZUQ2023E"); at != std::string::npos; at = out.find("ZUQ2023E", at + 1))
        ++reports;
    // Three texts are lost, two from the backlog and the current one, yet the report appears once.
    EXPECT_EQ(reports, 1u) << out;
    EXPECT_NE(out.find("Tracing will stop now"), std::string::npos);
    EXPECT_FALSE(ctrl.trace_open);
    EXPECT_FALSE(ctrl.trace_channel);
    // trace_started stays set although the channel is gone, and later texts are dropped. After a
    // refused connection it is unset and texts are still collected.
    EXPECT_TRUE(ctrl.trace_started);
    EXPECT_TRUE(backlog(ctrl).empty());
    // Later texts are neither sent nor kept.
    EXPECT_EQ(send(ctrl, u"later"), 0);
    EXPECT_TRUE(backlog(ctrl).empty());
    EXPECT_EQ(ctrl.geterror(), 0);
}

// Same reset as above, but with an empty backlog: the failing write is that of the current text,
// which closes the channel silently.
TEST_F(TraceText, FailingCurrentTextClosesTheChannelWithoutReport) {
    ZOLT_Control& ctrl = traced();
    Receiver receiver;
    ASSERT_EQ(ctrl.openTraceChannel(receiver.port()), 0);
    receiver.resetPeer();

    const std::string out = sendOnConsole(ctrl, u"current");

    EXPECT_EQ(out.find("ZUQ2023E"), std::string::npos) << out;
    EXPECT_FALSE(ctrl.trace_open);
    EXPECT_FALSE(ctrl.trace_channel);
    EXPECT_EQ(send(ctrl, u"later"), 0);
    EXPECT_TRUE(backlog(ctrl).empty());
}

TEST_F(TraceText, SendResultZeroLosesTheTextAndKeepsTheChannel) {
    ZOLT_Control& ctrl = traced();
    send(ctrl, u"queued");
    {
        // A channel whose connection is not up: its sends yield 0.
        std::lock_guard lock(sendMutex);
        // Set by hand under sendMutex, as the control task's thread may be sending at the same
        // time.
        ctrl.trace_channel = std::make_unique<ZOLT_TraceConnection>(0);
        ctrl.trace_open = true;
        ctrl.trace_started = true;
    }
    EXPECT_EQ(send(ctrl, u"current"), 0);
    // A result of 0 is not taken as a failure: both "queued" and "current" are gone, but the
    // channel stays open for later texts.
    EXPECT_TRUE(ctrl.trace_open);
    EXPECT_TRUE(ctrl.trace_channel);
    EXPECT_TRUE(backlog(ctrl).empty());
}

TEST_F(TraceText, TraceFlagsZeroConnectNothingAndDropTheBacklog) {
    ZOLT_Control& ctrl = traced();
    ctrl.stat_info.traceflags = 0;
    send(ctrl, u"secret=environment");
    ZOLT_TraceConnection listener;
    EXPECT_EQ(ctrl.openTraceChannel(listener.getPort()), 0);
    // No connection is pending, so the 0 from openTraceChannel() means only that there was nothing
    // to do.
    EXPECT_EQ(listener.accept(0), -1);
    EXPECT_FALSE(ctrl.trace_channel);
    EXPECT_FALSE(ctrl.trace_open);
    EXPECT_TRUE(backlog(ctrl).empty());
    EXPECT_EQ(send(ctrl, u"later"), 0);
    EXPECT_TRUE(backlog(ctrl).empty());
    EXPECT_EQ(ctrl.geterror(), 0);
}

TEST_F(TraceText, NobodyListeningIsReportedAndTextsKeepCollecting) {
    ZOLT_Control& ctrl = traced();
    const int32_t port = closedPort();
    EXPECT_EQ(ctrl.openTraceChannel(port), -1);
    EXPECT_EQ(ctrl.geterror(), 2);
    EXPECT_FALSE(ctrl.trace_channel);
    EXPECT_FALSE(ctrl.trace_open);
    EXPECT_FALSE(ctrl.trace_started);
    // The report arrives through the control task's thread. Waiting for it first puts it ahead of
    // "kept" in the backlog compared below.
    ASSERT_TRUE(log_.waitFor("ZUQ2019E"));
    EXPECT_EQ(log_.textOf("ZUQ2019E"), "ZUQ2019E: Socket error while connecting to KesTEL on port " +
                                           std::to_string(port) + " for tracing: Connection refused.\n");
    send(ctrl, u"kept");
    // The control task's fan-out hands every user message to the trace channel too.
    EXPECT_EQ(backlog(ctrl), (std::vector<std::u16string>{kvz::widen(log_.textOf("ZUQ2019E")), u"kept"}));
}

TEST_F(TraceText, AnExceptionRaisesTheFlagToOneOnly) {
    for (int32_t before : {0, 2}) {
        ZOLT_Control& ctrl = traced();
        ctrl.setError(before);
        // Without its backlog the send runs into an exception, which comes back as -1. The error
        // flag then goes from 0 to 1, but a 2 set earlier is not lowered.
        ctrl.trace_backlog.reset();
        EXPECT_EQ(send(ctrl, u"text"), -1);
        EXPECT_EQ(ctrl.geterror(), before == 2 ? 2 : 1);
        // The controller goes before the peer it is connected to; the next round's traced() builds
        // both anew.
        ctrl_.reset();
        peer_.reset();
    }
}

}  // namespace
}  // namespace ctrltest
