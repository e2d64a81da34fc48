/*
 * Serves time and sleep through one atomic process-wide pointer, where null stands for a real
 * clock built on first use.
 */
#include "platform/os/clock.h"

#include <atomic>
#include <thread>

namespace kvz {
namespace {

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
    // Acquire pairs with the release in setClock, so the new clock's set-up is visible here.
    Clock* c = installed.load(std::memory_order_acquire);
    return c ? *c : realClock();
}

void setClock(Clock* c) {
    installed.store(c, std::memory_order_release);
}

ScopedClock::ScopedClock(Clock& c) : previous_(installed.exchange(&c, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() {
    // Scopes must nest: if the outer ends first, the inner later reinstalls the outer's clock.
    installed.store(previous_, std::memory_order_release);
}

}  // namespace kvz
