/*
 * Exercises a background thread that runs an external disk scan tool at once and again a day
 * later. Shell scripts in a temp directory play the tool and leave traces there, such as their
 * argument, output or process id. Constructing a DiskscanThread starts the work and leaving its
 * scope stops it, so several tests keep it in a block and read the traces afterwards. Where a
 * FastClock is used, it is installed before the thread starts.
 */
#include "service/core/diskscan-thread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os/clock.h"
#include "tests/support/fast-clock.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

// TMP has to point at the test directory before a thread is made, because the map path and the
// private output directory are derived from it. The fake tool finds its log through $0, so the
// working directory does not matter.
class DiskscanThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kvztest::makeTempDir("kvz-diskscan");
        ASSERT_FALSE(dir_.empty());
        tool_ = dir_ / "fake-diskscan";
        // Appends its argument to a log beside itself and prints one line.
        std::ofstream(tool_)
            << "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/calls\"\necho partition-line\n";
        ::chmod(tool_.c_str(), 0755);
        ::setenv("TMP", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TMP");
        fs::remove_all(dir_);
    }
    fs::path dir_, tool_;
};

}  // namespace

TEST_F(DiskscanThreadTest, RunsAtOnceAndAgainADayLater) {
    EXPECT_EQ(kestel::diskscanMapPath(), dir_.string() + "/discinfo.dat");
    kvz::FastClock clock;
    kvz::ScopedClock installed(clock);
    {
        kestel::DiskscanThread thread(tool_.string(), (dir_ / "diskscan.out").string());
        // The first run, then the day's pause begun (its first sleep): the test moves the clock on.
        ASSERT_TRUE(kvztest::waitUntil([&] { return thread.runs() >= 1 && clock.sleeps() >= 1; }));
        // 20 hours are short of a day, and 100 further sleeps give the thread ample chance to run
        // too early. The 4 hours added later make 24, and the second run is due.
        clock.advance(std::chrono::hours(20));
        const int64_t sleeps = clock.sleeps();
        ASSERT_TRUE(kvztest::waitUntil([&] { return clock.sleeps() >= sleeps + 100; }));
        EXPECT_EQ(thread.runs(), 1);
        clock.advance(std::chrono::hours(4));
        ASSERT_TRUE(kvztest::waitUntil([&] { return thread.runs() >= 2; }));
    }
    std::ifstream calls(dir_ / "calls");
    std::string first;
    std::getline(calls, first);
    EXPECT_EQ(first, dir_.string() + "/discinfo.dat");
    std::ifstream out(dir_ / "diskscan.out");
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "partition-line");
}

// runs() goes up even when the tool cannot be started.
TEST_F(DiskscanThreadTest, AMissingToolIsNotNoticed) {
    kvz::FastClock clock;
    kvz::ScopedClock installed(clock);
    kestel::DiskscanThread thread((dir_ / "no-such-tool").string(), (dir_ / "diskscan.out").string());
    EXPECT_TRUE(kvztest::waitUntil([&] { return thread.runs() >= 1; }));
}

// Without an output file the tool writes into a private directory of its own, never into
// the working directory, where a planted link must stay untouched.
TEST_F(DiskscanThreadTest, OutputGoesToAPrivateDirectory) {
    kvz::FastClock clock;
    kvz::ScopedClock installed(clock);
    const fs::path work = dir_ / "work";
    fs::create_directories(work);
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep\n";
    fs::create_symlink(victim, work / "diskscan.out");
    const fs::path previous = fs::current_path();
    fs::current_path(work);
    std::string out;
    {
        kestel::DiskscanThread thread(tool_.string());
        out = thread.outputFile();
        EXPECT_TRUE(kvztest::waitUntil([&] { return thread.runs() >= 1; }));
        const fs::path parent = fs::path(out).parent_path();
        EXPECT_EQ(parent.parent_path(), dir_);
        EXPECT_EQ(parent.filename().string().rfind("kestel-diskscan-", 0), 0u) << out;
        struct stat st {};
        // lstat does not follow links, so a link to a directory would fail the check below.
        ASSERT_EQ(::lstat(parent.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        std::ifstream written(out);
        std::string line;
        std::getline(written, line);
        EXPECT_EQ(line, "partition-line");
    }
    fs::current_path(previous);
    EXPECT_FALSE(fs::exists(fs::path(out).parent_path()));
    std::ifstream kept(victim);
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "keep");
}

// A stop while the tool runs ends the tool: it returns long before the tool would end.
TEST_F(DiskscanThreadTest, AStopEndsARunningTool) {
    const fs::path slow = dir_ / "slow-diskscan";
    // exec puts sleep in the shell's place under the same process id, so the pid file names the
    // process that has to end.
    std::ofstream(slow) << "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 600\n";
    ::chmod(slow.c_str(), 0755);
    const auto start = std::chrono::steady_clock::now();
    {
        kestel::DiskscanThread thread(slow.string(), (dir_ / "diskscan.out").string());
        ASSERT_TRUE(kvztest::waitUntil([&] { return fs::exists(dir_ / "pid"); }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              kestel::DiskscanThread::kTermGrace + std::chrono::minutes(2));
    pid_t pid = 0;
    std::ifstream(dir_ / "pid") >> pid;
    // A pid of 0 would make kill address the test's own process group.
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. A zombie would still answer, so the thread
    // must also have waited for its child.
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
}
