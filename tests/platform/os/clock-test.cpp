/*
 * Checks how the process-wide clock is replaced and restored, and how the test clock counts time.
 * Code asks clock() for the current clock, so an installed one takes effect for later callers, on
 * other threads as well.
 */
#include "platform/os/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/fast-clock.h"

namespace kvz {
namespace {

using namespace std::chrono_literals;

TEST(Clock, RealClockIsTheDefault) {
    Clock& real = clock();
    FastClock fast;
    {
        // Scopes nest like a stack: each one puts back the clock it found, not simply the real
        // one.
        ScopedClock scope(fast);
        EXPECT_EQ(&clock(), &fast);
        FastClock inner;
        {
            ScopedClock nested(inner);
            EXPECT_EQ(&clock(), &inner);
        }
        EXPECT_EQ(&clock(), &fast);
    }
    EXPECT_EQ(&clock(), &real);
    setClock(&fast);
    EXPECT_EQ(&clock(), &fast);
    // Null stands for the real clock.
    setClock(nullptr);
    EXPECT_EQ(&clock(), &real);
    const auto before = real.monotonicNow();
    real.sleepFor(1ms);
    EXPECT_GE(real.monotonicNow() - before, 1ms);
}

TEST(Clock, FastClockMovesOnlyWithSleeps) {
    FastClock fast;
    ScopedClock scope(fast);
    const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    fast.setWall(wall);
    const auto mono = clock().monotonicNow();
    // Ten sleeps of 2 s move both the monotonic and the wall time by 20 s.
    for (int i = 0; i < 10; ++i) clock().sleepFor(2000ms);
    EXPECT_EQ(clock().monotonicNow() - mono, 20s);
    EXPECT_EQ(clock().wallNow() - wall, 20s);
    // Moving the time by hand does not count as sleeping, so the totals below stay at 10 sleeps
    // and 20 s.
    fast.advance(24h);
    EXPECT_EQ(clock().wallNow() - wall, 24h + 20s);
    EXPECT_EQ(fast.sleeps(), 10);
    EXPECT_EQ(fast.slept(), 20s);
}

TEST(Clock, FastClockIsSharedSafelyByThreads) {
    FastClock fast(0.0001);
    ScopedClock scope(fast);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            // Four threads with 100 sleeps of 1 s make 400 sleeps and 400 s; an update lost
            // between threads would leave a total short.
            for (int i = 0; i < 100; ++i) clock().sleepFor(1000ms);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fast.sleeps(), 400);
    EXPECT_EQ(fast.slept(), 400s);
}

}  // namespace
}  // namespace kvz
