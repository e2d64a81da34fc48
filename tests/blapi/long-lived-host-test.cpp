// The loaded library used as a long-lived database process uses it: many okrinit calls while runs
// are open, a service that goes away in the middle of a restore.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "blapi/okr.h"
#include "tests/support/okr-host.h"
#include "tests/support/wait.h"

namespace {

using kvztest::OkrExports;

std::vector<char> pattern(size_t size, unsigned seed) {
    std::vector<char> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 13 + i / 509 + seed);
    return data;
}

class LongLivedHost : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x_.loaded) << x_.why;
        log_ = service_.kestel().file("okr.log");
        ASSERT_EQ(x_.initOn(log_), 0);
    }

    int open(Return& err, const char* name, int mode) {
        bkObj objs[] = {{16, sid_}, {1, nullptr}};
        return x_.open(&err, name, mode, 0, 0, objs, mode == 2 ? "BRBACKUP" : "BRRESTORE", "FULL", "NEW");
    }

    // Stores `data` as `name`; the session's close result.
    void store(const char* name, const std::vector<char>& data) {
        Return err{};
        const int h = open(err, name, 2);
        ASSERT_GE(h, 0) << err.rc << " " << err.desc << service_.kestel().output();
        for (size_t off = 0; off < data.size(); off += 65536) {
            const int n = static_cast<int>(std::min<size_t>(65536, data.size() - off));
            ASSERT_EQ(x_.write(&err, h, data.data() + off, n), 0) << err.desc;
        }
        ASSERT_EQ(x_.close(&err, h), 0) << err.rc << " " << err.desc << service_.kestel().output();
    }

    std::vector<char> fetch(const char* name) {
        Return err{};
        const int h = open(err, name, 1);
        EXPECT_GE(h, 0) << err.rc << " " << err.desc;
        if (h < 0) return {};
        std::vector<char> back, buffer(50000);
        int got = 0;
        while (x_.read(&err, h, buffer.data(), 50000, &got) == 0)
            back.insert(back.end(), buffer.begin(), buffer.end());
        back.insert(back.end(), buffer.begin(), buffer.begin() + got);
        EXPECT_EQ(err.rc, 7061) << err.desc;
        EXPECT_EQ(x_.close(&err, h), 0) << err.rc << " " << err.desc;
        return back;
    }

    kvztest::OkrService service_;
    const OkrExports& x_ = OkrExports::get();
    std::string log_;
    char sid_[4] = "QX4";
};

// The library's callback table grows at the 11th and 21st call; runs opened before a growth still
// report through the table they were handed.
TEST_F(LongLivedHost, TwentyFiveInitsWithRunsOpenAcrossTheTableGrowthThenAByteExactRoundTrip) {
    const std::vector<char> data = pattern(400000, 3);
    int calls = 1;  // SetUp's
    for (int growth : {10, 20}) {
        while (calls < growth - 1) {
            ASSERT_EQ(x_.initOn(log_), 0);
            ++calls;
        }
        Return err{};
        const int h = open(err, "across", 2);
        ASSERT_GE(h, 0) << err.rc << " " << err.desc;
        ASSERT_EQ(x_.write(&err, h, data.data(), 100000), 0) << err.desc;
        while (calls < growth + 2) {  // the growth happens while the run is open
            ASSERT_EQ(x_.initOn(log_), 0);
            ++calls;
        }
        ASSERT_EQ(x_.write(&err, h, data.data() + 100000, 100000), 0) << err.desc;
        ASSERT_EQ(x_.close(&err, h), 0) << err.rc << " " << err.desc;
    }
    while (calls < 25) {
        ASSERT_EQ(x_.initOn(log_), 0);
        ++calls;
    }
    store("after25", data);
    std::vector<char> back = fetch("after25");
    ASSERT_GE(back.size(), data.size());
    back.resize(data.size());
    EXPECT_TRUE(back == data);
    // The runs' own lines reached the local log through the first entry of the table.
    EXPECT_NE(kvztest::readFile(log_).find("after25"), std::string::npos);
}

// The service dies after the first read of a large object: the reads fail, and the close reports
// the failure at once instead of waiting for a pipeline nobody drains. Nothing of the run stays.
TEST_F(LongLivedHost, TheServiceKilledInTheMiddleOfARestoreEndsItWithAnError) {
    const std::vector<char> data = pattern(48u << 20, 5);
    store("large", data);
    const int threads = kvztest::threadCount();
    Return err{};
    const int h = open(err, "large", 1);
    ASSERT_GE(h, 0) << err.rc << " " << err.desc;
    std::vector<char> buffer(65536);
    int got = 0;
    ASSERT_EQ(x_.read(&err, h, buffer.data(), 65536, &got), 0) << err.desc;
    service_.kestel().kill(SIGKILL);  // returns once it has ended
    auto ended = std::async(std::launch::async, [&] {
        int result = 0;
        for (int i = 0; i < 2000 && result == 0; ++i) result = x_.read(&err, h, buffer.data(), 65536, &got);
        Return closeErr{};
        const int closed = x_.close(&closeErr, h);
        return std::make_pair(closed, closeErr);
    });
    if (ended.wait_for(kvztest::hangGuard()) != std::future_status::ready) {
        // The hung call cannot be joined: end the program with the failure.
        std::fprintf(stderr, "okrclose did not return within the hang guard after the service was killed\n");
        std::_Exit(1);
    }
    const auto [closed, closeErr] = ended.get();
    EXPECT_EQ(err.rc, 7064) << err.desc;
    EXPECT_EQ(closed, -1);
    EXPECT_NE(closeErr.rc, 0) << closeErr.desc;
    EXPECT_TRUE(kvztest::settlesTo(threads, 1000)) << kvztest::threadCount() << " threads, were " << threads;
}

}  // namespace
