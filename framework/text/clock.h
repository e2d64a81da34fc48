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

}  // namespace kvz
