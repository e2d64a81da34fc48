// The library inquiry's wait: the loop thread's Stop, or the loop's end, releases the caller.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "tests/engine/control/control-fixture.h"
#include "tests/support/wait.h"

namespace ctrltest {
namespace {

using InquireWait = ControlTest;
using Peer = kvztest::ServicePeer;

// A Stop with code 0, on which `run()` ends with 0 in the tests below.
StopMessage stop() {
    StopMessage m;
    m.setCode(0);
    return m;
}

// The caller's wait, bounded so that a fault fails the test instead of hanging it.
int boundedWait(ZOLT_Control& ctrl, std::future<int>& loop) {
    // The wait runs on its own thread so that this one can give up on it. `loop` must be the
    // running loop of the same control; it is waited for but not consumed, so the caller can still
    // call `get()` on it.
    auto wait = std::async(std::launch::async, [&ctrl] { return ctrl.waitForInquire(); });
    if (wait.wait_for(kvztest::hangGuard()) != std::future_status::ready) {
        ::shutdown(ctrl.portal.fd(), SHUT_RDWR);
        // The shutdown ends the loop's read, and the loop must be over before the signal is given
        // by hand. Without that signal the waiting thread would stay blocked, and so would this
        // function, because the future of `std::async` joins its thread when destroyed.
        loop.wait();
        ctrl.setInquireCond(1);
        wait.wait();
        ADD_FAILURE() << "the wait did not end";
        return -1;
    }
    return wait.get();
}

TEST_F(InquireWait, SignalledBeforeTheWaitReturnsAtOnce) {
    startPeer({});
    ZOLT_Control& ctrl = library(6);
    // The signal is kept until someone waits for it. The wait consumes it and puts `inquire_done`
    // back to 0, so it cannot release a later inquiry as well.
    EXPECT_EQ(ctrl.setInquireCond(), 0);
    EXPECT_EQ(ctrl.waitForInquire(), 0);
    EXPECT_EQ(ctrl.inquire_done, 0);
}

TEST_F(InquireWait, EachInquiryWaitsForItsOwnStop) {
    InfoMessage info;
    info.setText(u"between the runs");
    // The peer holds the second Stop back until it has received the InfoMessage, which gives the
    // test control over when the second inquiry can end.
    Peer& peer = startPeer({Peer::send(stop()), Peer::expect(InfoMessage::kType), Peer::send(stop())});
    ZOLT_Control& ctrl = library(6);
    ctrl.stat_info.type = 3;

    auto first = std::async(std::launch::async, [&ctrl] { return ctrl.run(); });
    EXPECT_EQ(boundedWait(ctrl, first), 0);
    EXPECT_EQ(first.get(), 0);

    // The same control and connection serve the second inquiry, now with type 6, so both library
    // inquiry types are covered.
    ctrl.stat_info.type = 6;
    auto second = std::async(std::launch::async, [&ctrl] { return ctrl.run(); });
    auto wait = std::async(std::launch::async, [&ctrl] { return ctrl.waitForInquire(); });
    // The second Stop comes only after this message, so the wait cannot have ended yet.
    EXPECT_FALSE(kvztest::isReady(wait));
    // This message lets the peer go on to its second Stop, which ends both the loop and the wait.
    ctrl.sendInfoMessage(info);
    ASSERT_EQ(wait.wait_for(kvztest::hangGuard()), std::future_status::ready);
    EXPECT_EQ(wait.get(), 0);
    EXPECT_EQ(second.get(), 0);
    EXPECT_TRUE(peer.finish()) << ::testing::PrintToString(peer.failures());
    EXPECT_EQ(ctrl.geterror(), 0);
}

TEST_F(InquireWait, ThePeerClosingEndsTheWaitAsAFailure) {
    startPeer({Peer::close()});
    ZOLT_Control& ctrl = library(6);
    ctrl.stat_info.type = 3;
    auto loop = std::async(std::launch::async, [&ctrl] { return ctrl.run(); });
    // The lost connection gives the loop the result 2, and the waiting caller receives the same
    // value instead of the 0 of a Stop.
    EXPECT_EQ(boundedWait(ctrl, loop), 2);
    EXPECT_EQ(loop.get(), 2);
    EXPECT_EQ(ctrl.geterror(), 2);
}

TEST_F(InquireWait, StoppingTheLoopThreadEndsTheWaitAsAFailure) {
    startPeer({});
    ZOLT_Control& ctrl = library(6);
    ctrl.stat_info.type = 6;
    ASSERT_EQ(ctrl.thread_run(), 0);
    EXPECT_EQ(ctrl.thread_stop(), 0);
    // The loop thread is already gone when the wait begins, so the failure must have been stored
    // for it.
    EXPECT_EQ(ctrl.waitForInquire(), 2);
}

TEST_F(InquireWait, OtherRunsDoNotSignal) {
    struct Case {
        int32_t kind;
        int32_t type;
    } cases[] = {{6, 1}, {6, 2}, {5, 3}};
    for (const Case& c : cases) {
        startPeer({Peer::send(stop())});
        ZOLT_Control& ctrl = c.kind == 5 ? backint("inquire") : library(6);
        ctrl.stat_info.type = c.type;
        // The peer sends its Stop unasked, so the loop can run on the test's own thread and has
        // ended before the flag is looked at.
        EXPECT_EQ(ctrl.run(), 0);
        EXPECT_EQ(ctrl.inquire_done, 0) << c.kind << "/" << c.type;
        ctrl_.reset();
        peer_.reset();
    }
}

}  // namespace
}  // namespace ctrltest
