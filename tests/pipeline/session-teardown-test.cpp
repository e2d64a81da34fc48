// Sessions taken down together: their stop pauses overlap, while each session still stops its own
// stages one after the other; a session whose shutdown raises is reported and still taken down.
#include "pipeline/session-teardown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/pipeline/session-fixture.h"
#include "tests/support/wait.h"

namespace sessiontest {
namespace {

// A clock whose sleeps return once `group` sleepers are asleep at the same time (a sleeper left
// alone returns at the hang guard), and which records the most sleepers that ever were.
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
        kvztest::waitUntil(met_, lock, [&] { return round_ != round; });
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

// A session whose shutdown raises is counted as failed, and goes down whole all the same.
TEST_F(SessionTest, ASessionWhoseShutdownRaisesIsReportedAndStillTakenDown) {
    controller_.kind = 5;
    for (const int32_t function : {1, 2}) {
        SCOPED_TRACE(function);
        controller_.function = function;
        controller_.released.clear();
        std::vector<Control_Session*> doomed;
        std::vector<uint16_t> serials;
        std::vector<OKR_CountedPtr<OKR_Task>> stages;
        for (int i = 0; i < 3; ++i) {
            doomed.push_back(new Control_Session(&controller_, i, 2, 0));
            serials.push_back(doomed.back()->getSerial());
            Control_Session* s = doomed.back();
            for (const Control_Module_List* list :
                 {&s->vorn_mod_, &s->cmpr_mod_, &s->mux_in_mod_, &s->mux_out_mod_, &s->io_mod_})
                for (const auto& m : *list) stages.emplace_back(m->getTask());
        }
        ASSERT_GE(stages.size(), 3u * 4u);
        for (const auto& t : stages) ASSERT_TRUE(t->is_running());
        controller_.failingRelease = serials[1];
        std::vector<size_t> failed;
        EXPECT_EQ(destroySessionsTogether(doomed, [&](size_t i) { failed.push_back(i); }), 1u);
        EXPECT_EQ(failed, std::vector<size_t>{1});
        for (const auto& t : stages) EXPECT_FALSE(t->is_running()) << t->name();
        // Each serial was released once: the destructor does not shut a session down again.
        std::vector<uint16_t> released = controller_.released;
        std::sort(released.begin(), released.end());
        std::sort(serials.begin(), serials.end());
        EXPECT_EQ(released, serials);
        controller_.failingRelease = 0;
    }
}

TEST_F(SessionTest, AShutDownSessionIsNotShutDownAgain) {
    controller_.kind = 5;
    controller_.function = 2;
    auto* s = new Control_Session(&controller_, 0, 1, 0);
    const uint16_t serial = s->getSerial();
    controller_.failingRelease = serial;
    EXPECT_FALSE(s->shutDown());
    EXPECT_TRUE(s->vorn_mod_.empty());
    EXPECT_TRUE(s->io_mod_.empty());
    EXPECT_TRUE(s->shutDown());
    delete s;
    EXPECT_EQ(controller_.released, std::vector<uint16_t>{serial});
}

}  // namespace
}  // namespace sessiontest
