#include "service/core/diskscan-thread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os/clock.h"
#include "tests/support/fast-clock.h"
#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;

namespace {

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
        for (int i = 0; i < 2000 && thread.runs() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(thread.runs(), 2);
    }
    EXPECT_GE(clock.slept(), std::chrono::milliseconds(86400000));
    std::ifstream calls(dir_ / "calls");
    std::string first;
    std::getline(calls, first);
    EXPECT_EQ(first, dir_.string() + "/discinfo.dat");
    std::ifstream out(dir_ / "diskscan.out");
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "partition-line");
}

TEST_F(DiskscanThreadTest, AMissingToolIsNotNoticed) {
    kvz::FastClock clock;
    kvz::ScopedClock installed(clock);
    kestel::DiskscanThread thread((dir_ / "no-such-tool").string(), (dir_ / "diskscan.out").string());
    for (int i = 0; i < 2000 && thread.runs() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(thread.runs(), 1);
}
