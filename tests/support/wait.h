// How a test waits. Header only; namespace kvztest.
//
// The rule for every wait in the suite: a test waits for a condition (an event, a count, a file,
// a process's end), never for an amount of real time. The limit of a wait only guards against a
// hang and is generous (kHangGuard by default, a minute or more where a caller names its own), so
// a busy machine never fails a test; reaching it is a failure of the case. A test driven by a fake
// clock waits on what the clock's user did (or advances the clock itself), never on how much real
// time passed.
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

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace kvztest {

// The default guard of a wait: far beyond any case on an idle machine.
inline constexpr std::chrono::milliseconds kHangGuard{std::chrono::minutes(2)};
// The same in milliseconds, for the helpers that take an int.
inline constexpr int kHangGuardMs = static_cast<int>(kHangGuard.count());

// Polls done() until it holds or guard has passed; true when it held. done() is called at least
// once, also with a zero guard.
template <class Pred>
bool waitUntil(Pred&& done, std::chrono::milliseconds guard = kHangGuard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return static_cast<bool>(done());
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
}

// The same wait on a condition variable: waits on `changed` with `lock` held until done() holds
// or guard has passed; true when it held.
template <class Pred>
bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Pred&& done,
               std::chrono::milliseconds guard = kHangGuard) {
    return changed.wait_for(lock, guard, std::forward<Pred>(done));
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

}  // namespace kvztest
