// The one clock and sleep of the system. Every fixed wait and every time stamp goes through
// kvz::clock(), so tests can install a clock whose sleeps take no time.
//
// clock() returns the installed clock, or the real one when none is installed. setClock and
// ScopedClock install a clock for the whole process; the caller keeps ownership and must keep it
// alive, and uninstall it, only while no other thread can still be using it (install before
// starting the threads under test, uninstall after joining them). Reading and replacing the
// installed clock is thread-safe; Clock implementations must be callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kvz {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point wallNow();
    virtual std::chrono::steady_clock::time_point monotonicNow();
    virtual void sleepFor(std::chrono::milliseconds duration);
};

// The installed clock (the real one by default).
Clock& clock();

// Installs `c` for the process; nullptr restores the real clock.
void setClock(Clock* c);

// Installs a clock for its lifetime and restores the one installed before.
class ScopedClock {
  public:
    explicit ScopedClock(Clock& c);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    Clock* previous_;
};

// Waits `duration` on the installed clock's monotonic time, in sleeps of at most `step`, and
// returns early once stopped() holds (checked before each sleep). The time left is read from the
// clock each round, so an overrunning sleep does not lengthen the wait and a clock moved forward
// ends it: the one pause of the service's periodic threads.
template <class Stopped>
void sleepUnless(std::chrono::milliseconds duration, std::chrono::milliseconds step, Stopped&& stopped) {
    const auto end = clock().monotonicNow() + duration;
    while (!stopped()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock().monotonicNow());
        if (left.count() <= 0) return;
        clock().sleepFor(left < step ? left : step);
    }
}

}  // namespace kvz
