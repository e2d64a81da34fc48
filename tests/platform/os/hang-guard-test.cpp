// The suite's rule for waits (tests/support/wait.h, child-end.h): a wait counted from the last
// progress never cuts off work that goes on, and ends one that stopped; a wave never runs more
// runs at once than it was given, and runs each once; a child's progress counts what the
// processes below it do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process.h"
#include "tests/support/child-end.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(HangGuard, AWaitFromTheLastProgressOutlastsItsQuietTimeWhileTheWorkGoesOnAndEndsWhenItStops) {
    std::atomic<int> steps{0};
    std::atomic<bool> done{false};
    kvztest::JoiningThread work([&] {
        // Forty steps of 10 ms: four times the quiet time below, but never quiet that long.
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(10ms);
            ++steps;
        }
        done = true;
    });
    EXPECT_TRUE(
        kvztest::waitWhileProgressing([&] { return done.load(); }, [&] { return steps.load(); }, 100ms));
    work.join();

    // Nothing moves: the wait ends, false, after its quiet time (stretched, never shortened).
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(kvztest::waitWhileProgressing([] { return false; }, [] { return 0; }, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(HangGuard, AGuardStretchesWithTheMachineAndNeverShrinks) {
    EXPECT_GE(kvztest::machineSlowdown(), 1.0);
    EXPECT_LE(kvztest::machineSlowdown(), kvztest::kMostSlowdown);
    EXPECT_GE(kvztest::hangGuard(), kvztest::kHangGuard);
    EXPECT_GE(kvztest::hangGuardMs(), kvztest::kHangGuardMs);
    kvztest::HangDeadline end(0ms);
    EXPECT_TRUE(end.passed());
    EXPECT_EQ(end.left(), 0ms);
}

TEST(HangGuard, AWaveRunsEveryRunOnceAndNoMoreAtOnceThanItWasGiven) {
    for (const size_t atOnce : {size_t{1}, size_t{3}, size_t{20}}) {
        SCOPED_TRACE(atOnce);
        std::vector<std::atomic<int>> ran(10);
        std::atomic<size_t> running{0};
        std::atomic<size_t> most{0};
        kvztest::inWaves(
            ran.size(),
            [&](size_t i) {
                const size_t now = ++running;
                size_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(5ms);  // the step of a run, so that runs overlap
                ++ran[i];
                --running;
            },
            atOnce);
        for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i].load(), 1) << i;
        EXPECT_LE(most.load(), atOnce);
        EXPECT_GE(most.load(), size_t{1});
    }
    EXPECT_GE(kvztest::runsAtOnce(), size_t{2});
}

TEST(HangGuard, AChildsProgressCountsTheWorkOfAProcessBelowIt) {
    // The child only waits for its own child, which counts.
    kvz::os::ProcessOptions options;
    options.argv = {"/bin/sh", "-c",
                    "/bin/sh -c 'i=0; while [ $i -lt 3000000 ]; do i=$((i+1)); done'; exit 0"};
    options.inputNull = true;
    kvz::os::ChildProcess child = kvz::os::ChildProcess::start(options);
    kvztest::EndsOnExit ends(child);
    // Once the child waits for its own, only the one below it moves.
    const std::string below =
        "/proc/" + std::to_string(child.pid()) + "/task/" + std::to_string(child.pid()) + "/children";
    ASSERT_TRUE(kvztest::waitUntil([&] {
        std::ifstream in(below);
        pid_t pid = 0;
        return static_cast<bool>(in >> pid);
    }));
    const uint64_t first = kvztest::treeProgress(child.pid());
    EXPECT_TRUE(kvztest::waitUntil([&] { return kvztest::treeProgress(child.pid()) != first; }));
    kvztest::endChild(child, SIGKILL, false);
    EXPECT_EQ(kvztest::treeProgress(-1), 0u);
}

}  // namespace
