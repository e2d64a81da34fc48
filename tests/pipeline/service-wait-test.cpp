// The run's wait on its service: what restarts the silence, what suspends it, and one report.
#include "pipeline/service-wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/os/socket-traffic.h"
#include "platform/os/socket.h"
#include "tests/support/fast-clock.h"
#include "tests/support/log-capture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

class ServiceWaitTest : public ::testing::Test {
  protected:
    int timeOuts() const { return actions_; }
    size_t reports() {
        size_t n = 0;
        for (const auto& line : log_.lines())
            if (line.text.find(
                    "Connection to KesTEL lost: KesTEL sent nothing and took nothing for 600 seconds.") !=
                    std::string::npos &&
                line.text.find("ZUQ2021E") != std::string::npos)
                ++n;
        return n;
    }

    kvz::FastClock clock_;
    kvz::ScopedClock scoped_{clock_};
    kvztest::LogCapture log_{50};
    int actions_ = 0;
    Service_Wait wait_{9, [this] { ++actions_; }};
};

TEST_F(ServiceWaitTest, TenMinutesOfSilenceEndTheWaitOnceForEveryWaiter) {
    const auto since = clock_.monotonicNow();
    clock_.advance(599s);
    EXPECT_FALSE(wait_.timedOut(since, "first"));
    clock_.advance(1s);
    EXPECT_TRUE(wait_.timedOut(since, "first"));
    // Final for the run: a second waiter, even one that has just begun, ends at once.
    EXPECT_TRUE(wait_.timedOut(clock_.monotonicNow(), "second"));
    EXPECT_TRUE(wait_.hasTimedOut());
    EXPECT_EQ(timeOuts(), 1);
    EXPECT_EQ(reports(), 1u);
}

TEST_F(ServiceWaitTest, AMessageOrTheEndOfWorkStartsTheSilenceAgain) {
    struct Case {
        const char* what;
        void (*between)(Service_Wait&, kvz::FastClock&);
    };
    const Case cases[] = {
        {"a message", [](Service_Wait& w, kvz::FastClock&) { w.heard(); }},
        {"work of 2000 s",
         [](Service_Wait& w, kvz::FastClock& c) {
             const Service_Wait::Work work(w);
             c.advance(2000s);
             EXPECT_FALSE(w.timedOut(c.monotonicNow() - 2500s, "during the work"));
         }},
        {"two overlapping works",
         [](Service_Wait& w, kvz::FastClock& c) {
             w.beginWork();
             w.beginWork();
             w.endWork();
             c.advance(700s);
             EXPECT_FALSE(w.timedOut(c.monotonicNow() - 1200s, "one work left"));
             w.endWork();
         }},
    };
    for (const Case& c : cases) {
        Service_Wait wait(9, [] {});
        const auto since = clock_.monotonicNow();
        clock_.advance(500s);
        c.between(wait, clock_);
        clock_.advance(500s);
        EXPECT_FALSE(wait.timedOut(since, "waiter")) << c.what;
        clock_.advance(100s);
        EXPECT_TRUE(wait.timedOut(since, "waiter")) << c.what;
    }
}

TEST_F(ServiceWaitTest, AWaiterCountsFromItsOwnStart) {
    clock_.advance(1000s);  // nobody waited: the service owed nothing
    const auto since = clock_.monotonicNow();
    clock_.advance(599s);
    EXPECT_FALSE(wait_.timedOut(since, "late waiter"));
    clock_.advance(1s);
    EXPECT_TRUE(wait_.timedOut(since, "late waiter"));
}

// A second waiter that meets the time-out while the first is still acting on it (logging, setting
// the run's flag) returns only after the action: it never sees the time-out without the flag.
TEST_F(ServiceWaitTest, ATimeOutIsActedOnBeforeAnyWaiterSeesIt) {
    std::atomic<bool> acting{false}, flag{false}, secondReturned{false}, flagSeenBySecond{false};
    std::atomic<bool> seenEarly{false};
    std::atomic<Service_Wait*> self{nullptr};
    Service_Wait wait(9, [&] {
        acting = true;
        // The second waiter must still be held; it gets every chance to come out early.
        kvztest::waitUntil([&] { return secondReturned.load(); }, 300ms);
        seenEarly = secondReturned.load() || self.load()->hasTimedOut();
        flag = true;
    });
    self = &wait;
    const auto since = clock_.monotonicNow();
    clock_.advance(Service_Wait::kLimit);
    std::thread first([&] { EXPECT_TRUE(wait.timedOut(since, "first")); });
    ASSERT_TRUE(kvztest::waitUntil([&] { return acting.load(); }));
    EXPECT_FALSE(wait.hasTimedOut()) << "published before the action ran";
    std::thread second([&] {
        EXPECT_TRUE(wait.timedOut(since, "second"));
        flagSeenBySecond = flag.load();
        secondReturned = true;
    });
    first.join();
    second.join();
    EXPECT_FALSE(seenEarly.load());
    EXPECT_TRUE(flagSeenBySecond.load());
    EXPECT_TRUE(wait.hasTimedOut());
    EXPECT_EQ(reports(), 1u);
}

// A connection whose service reads what the run wrote slowly but steadily: every look that finds
// bytes taken starts the silence again, so the run is never cut off however long that takes; a
// service that stops taking is cut off kLimit after the last byte it took.
TEST_F(ServiceWaitTest, AServiceThatStillTakesTheRunsBytesIsNotSilent) {
    const kvz::os::Socket listener = kvz::os::Socket::listen("127.0.0.1", 0);
    kvz::os::Socket run = kvz::os::Socket::connect("127.0.0.1", listener.localAddress().port());
    const kvz::os::Socket service = listener.accept();
    ::fcntl(run.fd(), F_SETFL, ::fcntl(run.fd(), F_GETFL) | O_NONBLOCK);
    const std::string block(64 * 1024, 'r');
    // The run's output waits in the connection: everything the buffers hold and more.
    const auto fill = [&] {
        while (::send(run.fd(), block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
    };
    fill();
    wait_.watch(run.fd());
    const auto since = clock_.monotonicNow();
    std::vector<char> buffer(256 * 1024);
    for (int round = 0; round < 20; ++round) {  // 2000 s of a reader taking 2.6 KB/s
        clock_.advance(100s);
        const auto before = kvz::os::socketTraffic(run.fd());
        size_t taken = 0;
        while (taken < buffer.size()) taken += service.receiveSome(buffer.data(), buffer.size() - taken);
        ASSERT_TRUE(kvztest::waitUntil([&] { return kvz::os::socketTraffic(run.fd()) != before; }));
        EXPECT_FALSE(wait_.timedOut(since, "restore's end")) << "round " << round;
        fill();
    }
    // The service stops taking: ten minutes after its last byte the run ends, once.
    EXPECT_FALSE(wait_.timedOut(since, "restore's end"));
    clock_.advance(599s);
    EXPECT_FALSE(wait_.timedOut(since, "restore's end"));
    clock_.advance(1s);
    EXPECT_TRUE(wait_.timedOut(since, "restore's end"));
    EXPECT_EQ(timeOuts(), 1);
    EXPECT_EQ(reports(), 1u);
    wait_.watch(-1);
}

}  // namespace
