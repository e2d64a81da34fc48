// Sessions taken down together: their stop pauses overlap, while each session still stops its own
// stages one after the other.
#include "pipeline/session-teardown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/pipeline/session-fixture.h"

namespace sessiontest {
namespace {

// A clock whose sleeps return once `group` sleepers are asleep at the same time (or after 2 s of
// real time), and which records the most sleepers that ever were.
class MeetingClock : public kvz::Clock {
  public:
    explicit MeetingClock(int group) : group_(group) {}

    void sleepFor(std::chrono::milliseconds) override {
        std::unique_lock<std::mutex> lock(mutex_);
        const int round = round_;
        peak_ = std::max(peak_, ++waiting_);
        if (waiting_ >= group_) {
            ++round_;
            waiting_ = 0;
            met_.notify_all();
            return;
        }
        met_.wait_for(lock, std::chrono::seconds(2), [&] { return round_ != round; });
        if (round_ == round) --waiting_;
    }
    int peak() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peak_;
    }

  private:
    const int group_;
    std::mutex mutex_;
    std::condition_variable met_;
    int round_ = 0;
    int waiting_ = 0;
    int peak_ = 0;
};

TEST_F(SessionTest, SessionsGoDownSideBySide) {
    struct Row {
        const char* name;
        int32_t function;
        int mux;
    };
    const Row rows[] = {{"backup", 1, 1}, {"restore", 2, 1}, {"restore of two streams", 2, 2}};
    controller_.kind = 5;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        controller_.function = row.function;
        controller_.released.clear();
        constexpr int kSessions = 4;
        MeetingClock clock(kSessions);
        kvz::ScopedClock installed(clock);
        std::vector<Control_Session*> doomed{nullptr};  // an empty slot is passed by
        std::vector<uint16_t> serials;
        for (int i = 0; i < kSessions; ++i) {
            doomed.push_back(new Control_Session(&controller_, i, row.mux, 0));
            serials.push_back(doomed.back()->getSerial());
        }
        size_t failures = 0;
        EXPECT_EQ(destroySessionsTogether(doomed, [&](size_t) { ++failures; }), 0u);
        EXPECT_EQ(failures, 0u);
        // Every stop pause of a session met those of the three others.
        EXPECT_EQ(clock.peak(), kSessions);
        std::vector<uint16_t> released = controller_.released;
        std::sort(released.begin(), released.end());
        EXPECT_EQ(released, serials);
    }
}

}  // namespace
}  // namespace sessiontest
