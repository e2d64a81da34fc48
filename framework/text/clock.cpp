/*
 * Gives callers one replaceable source of time. clock() returns the installed Clock, or a real one
 * backed by the system when none is installed. FastClock keeps its own wall and monotonic times
 * under a mutex and moves them when someone sleeps or calls advance, so long waits can pass
 * quickly.
 */
#include "framework/text/clock.h"

#include <atomic>
#include <thread>

namespace kvz {
namespace {

// Not owned: an installed clock must outlive its use. Null selects the real clock.
std::atomic<Clock*> installed{nullptr};

Clock& realClock() {
    static Clock real;
    return real;
}

}  // namespace

std::chrono::system_clock::time_point Clock::wallNow() {
    return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point Clock::monotonicNow() {
    return std::chrono::steady_clock::now();
}

void Clock::sleepFor(std::chrono::milliseconds duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

Clock& clock() {
    Clock* c = installed.load(std::memory_order_acquire);
    return c ? *c : realClock();
}

void setClock(Clock* c) {
    installed.store(c, std::memory_order_release);
}

// Remembers the clock it replaces, so nested scopes must end in reverse order to restore the right
// one.
ScopedClock::ScopedClock(Clock& c) : previous_(installed.exchange(&c, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() {
    installed.store(previous_, std::memory_order_release);
}

FastClock::FastClock(double scale)
    : scale_(scale), wall_(std::chrono::system_clock::now()), monotonic_(std::chrono::steady_clock::now()) {}

std::chrono::system_clock::time_point FastClock::wallNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wall_;
}

std::chrono::steady_clock::time_point FastClock::monotonicNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return monotonic_;
}

void FastClock::sleepFor(std::chrono::milliseconds duration) {
    // A negative duration becomes zero, so time never runs backwards here, yet the call still
    // counts as a sleep.
    if (duration.count() < 0) duration = std::chrono::milliseconds(0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++sleeps_;
        slept_ += duration;
        wall_ += duration;
        monotonic_ += duration;
    }
    // The real wait happens after the lock is released, so other threads can read the time
    // meanwhile. With scale 0.01, a 1000 ms sleep waits 10 ms.
    if (scale_ > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(duration.count() * scale_));
    } else {
        std::this_thread::yield();
    }
}

// Monotonic time stays put, as with a real change of the system date.
void FastClock::setWall(std::chrono::system_clock::time_point t) {
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ = t;
}

void FastClock::advance(std::chrono::milliseconds duration) {
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ += duration;
    monotonic_ += duration;
}

int64_t FastClock::sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

std::chrono::milliseconds FastClock::slept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slept_;
}

}  // namespace kvz
