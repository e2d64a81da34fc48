// Test support: one blocking call on a thread of its own under an installed CountingClock, and the
// check of a bound on a silent peer (the read and write rules' ten minutes, framework/msg/peer-*.h):
// the call still waits a second before the bound and has ended once the clock went past it.
// Header only; namespace kvztest.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "tests/support/fast-clock.h"
#include "tests/support/wait.h"

namespace kvztest {

template <class Result>
class StallWatch {
  public:
    explicit StallWatch(kvz::CountingClock& clock) : clock_(clock) {}
    ~StallWatch() { join(); }
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    void start(std::function<Result()> work) {
        join();
        done_ = false;
        result_.reset();
        thread_ = std::make_unique<JoiningThread>([this, work = std::move(work)] {
            result_ = work();
            done_ = true;
        });
    }
    bool done() const { return done_.load(); }
    // The call's result once done.
    const std::optional<Result>& result() const { return result_; }
    void join() { thread_.reset(); }

    // Waits until the call has ended or has looked at the clock twice since now: it is inside
    // its wait.
    bool settled() {
        const int64_t seen = clock_.reads();
        return waitUntil([&] { return done() || clock_.reads() > seen + 1; });
    }

    // From now on silent: after `bound` less a second the call still waits; it ends as the clock
    // goes on in `step`s, not before `bound` has passed.
    void expectEndsAfter(std::chrono::seconds bound, std::chrono::seconds step = std::chrono::seconds(1)) {
        ASSERT_TRUE(settled());
        const auto quietFrom = clock_.monotonicNow();
        clock_.advance(bound - std::chrono::seconds(1));
        ASSERT_TRUE(settled());
        EXPECT_FALSE(done()) << "cut off before the bound";
        ASSERT_TRUE(waitUntil([&] {
            if (done()) return true;
            clock_.advance(step);
            return false;
        }));
        EXPECT_GE(clock_.monotonicNow() - quietFrom, bound);
    }

  private:
    kvz::CountingClock& clock_;
    std::atomic<bool> done_{false};
    std::optional<Result> result_;
    std::unique_ptr<JoiningThread> thread_;
};

}  // namespace kvztest
