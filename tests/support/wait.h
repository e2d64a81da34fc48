// How a test waits. Header only; namespace kvztest.
//
// The rule for every wait in the suite: a test waits for a condition (an event, a count, a file,
// a process's end), never for an amount of real time. The limit of a wait only guards against a
// hang, so a busy machine never fails a test; reaching it is a failure of the case. A guard is
// named in an idle machine's time (kHangGuard by default, a minute or more where a caller names
// its own) and stretches with the machine it runs on: HangDeadline lets it pass slower while the
// machine is busy (machineSlowdown), and hangGuard() gives the stretched guard to a call that
// takes a plain limit (poll, a future's wait_for). A wait for work that goes on for long (a child
// program, a wave of runs) counts its guard from the work's last progress (waitWhileProgressing,
// and child-end.h's treeProgress for a child and what it started), never from its start. Runs
// started at once are a few per core (inWaves), so that their pauses overlap without starving one
// another. A test driven by a fake clock waits on what the clock's user did (or advances the
// clock itself), never on how much real time passed.
//
// The rule reaches every test file, fixture and helper of tests/ (tests/support included) and
// every kind of wait: polls (waitUntil), condition variables (the waitUntil below that takes one),
// socket and pipe reads in the peers of tests/support (their default limits are kHangGuard), a
// child's output or end (child-end.h, program-run.h, terminal-child.h), a thread's end
// (JoiningThread). A pause is allowed only as the step of such a wait, or where a case must show
// that something does not happen within a stated quiet time; such a site says so in a comment.
// A look at a future's state without waiting is isReady().
//
// Nothing a test starts outlives a way out of it: a thread is a JoiningThread (joined on every
// way out, an assertion's return or an exception included), a child process is ended by its
// helper's destructor, and tests/support/test-main.cpp kills whatever is left when the test
// program ends, even when it aborts.
#pragma once

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace kvztest {

// The default guard of a wait, in an idle machine's time: far beyond any case on an idle machine.
inline constexpr std::chrono::milliseconds kHangGuard{std::chrono::minutes(2)};
// The same in milliseconds, for the helpers that take an int.
inline constexpr int kHangGuardMs = static_cast<int>(kHangGuard.count());

// The cores this process may run on (its affinity: a run under taskset counts only those).
inline int coresHere() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

// The most a guard stretches: a machine sixteen times slower than an idle one.
inline constexpr double kMostSlowdown = 16;

// How many times slower than an idle machine this one runs now: the runnable load of the last
// minute per core this process may use, from 1 to kMostSlowdown. The load of the whole machine
// counts, so it is overstated when other cores are busy: a guard only grows from it.
inline double machineSlowdown() {
    double load[1] = {0};
    if (::getloadavg(load, 1) != 1) return 1;
    return std::clamp(load[0] / coresHere(), 1.0, kMostSlowdown);
}

// The guard `base` stretched by the machine's slowdown now, for a call that takes a plain limit.
inline std::chrono::milliseconds hangGuard(std::chrono::milliseconds base = kHangGuard) {
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(static_cast<double>(base.count()) * machineSlowdown()));
}
// The same in milliseconds, for the calls that take an int (poll).
inline int hangGuardMs(std::chrono::milliseconds base = kHangGuard) {
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(hangGuard(base).count(), 1 << 30));
}

// The end of a guard named in an idle machine's time: real time counts divided by the machine's
// slowdown, looked at on every call, so the guard passes slower while the machine is busy.
class HangDeadline {
  public:
    explicit HangDeadline(std::chrono::milliseconds guard) { restart(guard); }
    // Counts `guard` again from now (the work it waits for went on).
    void restart(std::chrono::milliseconds guard) {
        left_ = static_cast<double>(guard.count());
        last_ = std::chrono::steady_clock::now();
    }
    bool passed() { return update() <= 0; }
    // The real time left while the machine stays as busy as now; zero once passed.
    std::chrono::milliseconds left() {
        const double left = update();
        if (left <= 0) return std::chrono::milliseconds::zero();
        return std::chrono::milliseconds(
            std::max<std::chrono::milliseconds::rep>(1, static_cast<long long>(left * machineSlowdown())));
    }

  private:
    double update() {
        const auto now = std::chrono::steady_clock::now();
        const double spent = std::chrono::duration<double, std::milli>(now - last_).count();
        last_ = now;
        left_ -= spent / machineSlowdown();
        return left_;
    }
    double left_ = 0;  // in an idle machine's milliseconds
    std::chrono::steady_clock::time_point last_;
};

// Polls done() until it holds or guard (stretched with the machine's load) has passed; true when
// it held. done() is called at least once, also with a zero guard.
template <class Pred>
bool waitUntil(Pred&& done, std::chrono::milliseconds guard = kHangGuard) {
    HangDeadline end(guard);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (done()) return true;
        if (end.passed()) return static_cast<bool>(done());
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
}

// The same wait on a condition variable: waits on `changed` with `lock` held until done() holds
// or guard (stretched with the machine's load) has passed; true when it held.
template <class Pred>
bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Pred&& done,
               std::chrono::milliseconds guard = kHangGuard) {
    HangDeadline end(guard);
    for (;;) {
        if (done()) return true;
        const auto left = end.left();
        if (left <= std::chrono::milliseconds::zero()) return static_cast<bool>(done());
        // In steps, so that a load that grows while it waits stretches the guard.
        changed.wait_for(lock, std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1)));
    }
}

// Polls done() until it holds, or until progress() has given the same value for `quiet` (in an
// idle machine's time, stretched with the machine's load): the work it waits for stopped. True
// when done() held. For work whose length has no bound of its own (a child program under load, a
// wave of runs): a case that goes on slowly never reaches it, a hang does after `quiet`.
template <class Pred, class Progress>
bool waitWhileProgressing(Pred&& done, Progress&& progress, std::chrono::milliseconds quiet = kHangGuard) {
    auto seen = progress();
    HangDeadline end(quiet);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (done()) return true;
        auto now = progress();
        if (now != seen) {
            seen = std::move(now);
            end.restart(quiet);
        } else if (end.passed()) {
            return static_cast<bool>(done());
        }
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
}

// True when the future's result is there; a look, never a wait.
template <class Future>
bool isReady(const Future& future) {
    return future.wait_for(std::chrono::seconds::zero()) == std::future_status::ready;
}

// A thread joined on every way out of its scope, so that an early return or an exception never
// destroys it joinable (std::terminate). Its body must end by itself: every wait in it bounded.
class JoiningThread {
  public:
    template <class F>
    explicit JoiningThread(F&& body) : thread_(std::forward<F>(body)) {}
    ~JoiningThread() { join(); }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::thread thread_;
};

// How many runs go at once, per core this process may use: their pauses (the service's, the
// store's) overlap without a core's runs starving one another.
inline constexpr int kRunsPerCore = 3;
// The runs of a wave that go at once here: kRunsPerCore for each core, at least two.
inline std::size_t runsAtOnce() {
    return static_cast<std::size_t>(std::max(2, kRunsPerCore * coresHere()));
}

// Runs body(i) for every i below n, each on a thread, at most `atOnce` of them at a time, the
// next started as one ends; returns once all have ended. body must end by itself (every wait in it
// bounded).
template <class Body>
void inWaves(std::size_t n, Body&& body, std::size_t atOnce = runsAtOnce()) {
    std::atomic<std::size_t> next{0};
    std::list<JoiningThread> workers;
    for (std::size_t w = 0; w < std::min(n, std::max<std::size_t>(1, atOnce)); ++w)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < n;) body(i);
        });
}

}  // namespace kvztest
