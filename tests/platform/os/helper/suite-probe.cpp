// A test program with the suite's own main, run by the tests of that main: each case starts a
// child (sleep) that it leaves running, writes the child's pid to the file KVZ_PROBE_PIDS names,
// and then fails a wait or aborts. Run with a filter of one case.
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/os/env.h"
#include "tests/support/wait.h"

extern char** environ;

namespace {

// Starts `sleep 600` and leaves it running; its pid goes to the probe's pid file.
void leaveAChildRunning() {
    char sleep[] = "sleep";
    char seconds[] = "600";
    char* argv[] = {sleep, seconds, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    std::ofstream(kvz::os::Env::standard().environmentValue("KVZ_PROBE_PIDS").value_or("/dev/null"))
        << pid << "\n";
}

TEST(Probe, AWaitThatNeverHolds) {
    leaveAChildRunning();
    // A short guard on purpose: the probe shows a wait that reaches its guard.
    EXPECT_TRUE(kvztest::waitUntil([] { return false; }, std::chrono::milliseconds(300)));
}

TEST(Probe, Aborts) {
    leaveAChildRunning();
    std::thread forgotten([] {});
    // Destroyed joinable: std::terminate.
}

}  // namespace
