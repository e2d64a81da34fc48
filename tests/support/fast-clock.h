// Test support: a clock with virtual time for kvz::setClock / kvz::ScopedClock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/os/clock.h"
#include "tests/support/fast-clock.h"

namespace kvz {

// A clock for tests with virtual time: wall and monotonic time move only when someone sleeps
// (by the slept duration) or calls advance. A sleep returns at once after yielding, or, with a
// scale above 0, after really sleeping duration * scale (0.001 turns a 2 s wait into 2 ms, which
// lets other threads run). The wall time starts at the real time of construction unless set.
// Thread-safe.
class FastClock : public Clock {
  public:
    explicit FastClock(double scale = 0.0);

    std::chrono::system_clock::time_point wallNow() override;
    std::chrono::steady_clock::time_point monotonicNow() override;
    void sleepFor(std::chrono::milliseconds duration) override;

    // Sets the wall time; monotonic time is not affected.
    void setWall(std::chrono::system_clock::time_point t);
    // Moves both times forward as a sleep would, without sleeping.
    void advance(std::chrono::milliseconds duration);

    // Number of sleepFor calls and their total requested duration.
    int64_t sleeps() const;
    std::chrono::milliseconds slept() const;

  private:
    const double scale_;
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point monotonic_;
    int64_t sleeps_ = 0;
    std::chrono::milliseconds slept_{0};
};

inline FastClock::FastClock(double scale)
    : scale_(scale), wall_(std::chrono::system_clock::now()), monotonic_(std::chrono::steady_clock::now()) {}

inline std::chrono::system_clock::time_point FastClock::wallNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wall_;
}

inline std::chrono::steady_clock::time_point FastClock::monotonicNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return monotonic_;
}

inline void FastClock::sleepFor(std::chrono::milliseconds duration) {
    if (duration.count() < 0) duration = std::chrono::milliseconds(0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++sleeps_;
        slept_ += duration;
        wall_ += duration;
        monotonic_ += duration;
    }
    if (scale_ > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(duration.count() * scale_));
    } else {
        std::this_thread::yield();
    }
}

inline void FastClock::setWall(std::chrono::system_clock::time_point t) {
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ = t;
}

inline void FastClock::advance(std::chrono::milliseconds duration) {
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ += duration;
    monotonic_ += duration;
}

inline int64_t FastClock::sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

inline std::chrono::milliseconds FastClock::slept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slept_;
}

// A FastClock that counts how often its monotonic time was read, so a test knows that a thread
// blocked on the clock has looked at it since the last move.
class CountingClock : public FastClock {
  public:
    using FastClock::FastClock;
    std::chrono::steady_clock::time_point monotonicNow() override {
        ++reads_;
        return FastClock::monotonicNow();
    }
    int64_t reads() const { return reads_.load(); }

  private:
    std::atomic<int64_t> reads_{0};
};

}  // namespace kvz
