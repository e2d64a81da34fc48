// The request loop's own thread against a scripted service peer: started, stopped while it
// waits, ended by the service's stop or by the connection's end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "tests/engine/control/pool-fixture.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace ctrltest {
namespace {

StopMessage stopRequest() {
    StopMessage m;
    m.setCode(0);
    return m;
}

bool waitUntil(const std::function<bool()>& pred) {
    if (kvztest::waitUntil(pred)) return true;
    return pred();
}

class LoopThreadTest : public PoolTest {
  protected:
    // A BACKEND that leaves a mark.
    void markingBackend(ZOLT_Control& c) {
        c.stat_info.backend = kvz::fromMultibyte("touch '" + mark_ + "'");
    }
    bool backendRan() const { return std::filesystem::exists(mark_); }

    kvztest::TempDir dir_{"kvz-loop"};
    std::string mark_ = dir_.file("backend-ran");
};

TEST_F(LoopThreadTest, AStopWhileTheLoopWaitsEndsItWithoutTheBackend) {
    PoolControl& c = make(6, 1, 1);
    markingBackend(c);
    EXPECT_EQ(c.thread_stop(), 0);  // no loop yet: nothing to stop
    ASSERT_EQ(c.thread_run(), 0);
    EXPECT_EQ(c.loop_running, 1);
    auto stopped = std::async(std::launch::async, [&] { return c.thread_stop(); });
    ASSERT_EQ(stopped.wait_for(kvztest::hangGuard()), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0);
    EXPECT_EQ(c.loop_running, 0);
    EXPECT_FALSE(c.loop_thread.joinable());
    EXPECT_FALSE(backendRan());
    EXPECT_EQ(c.geterror(), 0);
    // The connection is still usable: a new loop reads it; one loop at a time.
    ASSERT_EQ(c.thread_run(), 0);
    EXPECT_EQ(c.thread_run(), -1);
    EXPECT_TRUE(log_.waitFor("unable to start message loop -- thread active."));
    EXPECT_EQ(c.thread_stop(), 0);
    EXPECT_FALSE(backendRan());
}

TEST_F(LoopThreadTest, ALoopTheServiceStoppedIsNotStoppedAgain) {
    PoolControl& c = make(6, 1, 1, 1, 0, {Peer::send(stopRequest()), Peer::collect()});
    markingBackend(c);
    ASSERT_EQ(c.thread_run(), 0);
    ASSERT_TRUE(waitUntil([&] { return c.loop_ended.load(); }));
    EXPECT_TRUE(backendRan());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(c.thread_stop(), 0);
        EXPECT_EQ(c.loop_running, 1);
    }
    EXPECT_EQ(traces("unable to stop message loop -- thread not active.", 2), 2u);
    EXPECT_EQ(c.geterror(), 0);
}

TEST_F(LoopThreadTest, AServiceThatGoesAwayReleasesTheLibraryCallersWait) {
    PoolControl& c = make(6, 1, 1, 1, 0, {Peer::close()});
    OKR_Task* head = nullptr;
    ASSERT_EQ(c.initBlapiStream(&head), 0);
    Control_Session* s = session(0);
    ASSERT_NE(s, nullptr);
    auto waiter = std::async(std::launch::async, [s] { s->waitToClose(); });
    ASSERT_EQ(c.thread_run(), 0);
    ASSERT_EQ(waiter.wait_for(kvztest::hangGuard()), std::future_status::ready);
    EXPECT_TRUE(s->isClosed());
    EXPECT_TRUE(s->isStopped());
    EXPECT_EQ(c.geterror(), 2);
    ASSERT_TRUE(waitUntil([&] { return c.loop_ended.load(); }));
    EXPECT_EQ(c.thread_stop(), 0);
}

// The library's host keeps its environment; the BACKEND gets the run id in its own.
TEST_F(LoopThreadTest, TheBackendOfALibraryRunGetsTheRunId) {
    PoolControl& c = make(6, 1, 1, 1, 0, {Peer::send(stopRequest()), Peer::collect()});
    c.stat_info.runid = u"KVZ___A012345678";
    c.stat_info.backend = kvz::fromMultibyte("echo \"$BACK_RUNID\" > '" + mark_ + "'");
    ASSERT_EQ(c.thread_run(), 0);
    ASSERT_TRUE(waitUntil([&] { return c.loop_ended.load(); }));
    EXPECT_EQ(kvztest::readFile(mark_), "KVZ___A012345678\n");
    EXPECT_EQ(c.thread_stop(), 0);
}

}  // namespace
}  // namespace ctrltest
