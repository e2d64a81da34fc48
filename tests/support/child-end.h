// How a test ends a child process it started (kestel, datamover, qx4, an agent): within a bound,
// and with everything the child started in its own process group. Header only; namespace kvztest.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <optional>

#include "platform/os/process.h"
#include "tests/support/wait.h"

namespace kvztest {

// Sends `signalNumber` (none when 0) and waits up to `guard` for the end; a child still running
// then is killed (SIGKILL), with its process group when it leads one (ownProcessGroup). Its exit
// code; none when it had to be killed.
inline std::optional<int> endChild(kvz::os::ChildProcess& child, int signalNumber, bool ownGroup,
                                   std::chrono::milliseconds guard = kHangGuard) {
    const pid_t pid = child.pid();
    if (pid <= 0) return std::nullopt;
    if (signalNumber != 0) child.signal(signalNumber);
    std::optional<int> code;
    waitUntil([&] { return (code = child.tryWait()).has_value(); }, guard);
    if (!code) {
        if (ownGroup) ::kill(-pid, SIGKILL);
        child.signal(SIGKILL);
        child.wait();
    }
    return code;
}

// The same for a child of fork(): sends `signalNumber` (none when 0), waits up to `guard` for its
// end, kills it then, and reaps it within a bound. Its wait status; none when it had to be killed
// or could not be reaped.
inline std::optional<int> endForked(pid_t pid, int signalNumber,
                                    std::chrono::milliseconds guard = kHangGuard) {
    if (pid <= 0) return std::nullopt;
    if (signalNumber != 0) ::kill(pid, signalNumber);
    int status = 0;
    auto reaped = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
    if (waitUntil(reaped, guard)) return status;
    ::kill(pid, SIGKILL);
    waitUntil(reaped, guard);
    return std::nullopt;
}

// Kills what is left in the process group a child led (ownProcessGroup): the helper's destructor
// ends that way whatever the child started and left behind.
inline void killGroup(pid_t leader) {
    if (leader > 0) ::kill(-leader, SIGKILL);
}

// Ends a child on every way out of a scope (an assertion's return, an exception): one still
// running then is killed (with its group when it leads one) and reaped, so that the child's own
// destructor, which waits, cannot hang the test.
class EndsOnExit {
  public:
    explicit EndsOnExit(kvz::os::ChildProcess& child, bool ownGroup = false)
        : child_(child), ownGroup_(ownGroup) {}
    ~EndsOnExit() {
        try {
            if (child_.pid() > 0 && !child_.tryWait()) endChild(child_, SIGKILL, ownGroup_);
        } catch (...) {
        }
    }
    EndsOnExit(const EndsOnExit&) = delete;
    EndsOnExit& operator=(const EndsOnExit&) = delete;

  private:
    kvz::os::ChildProcess& child_;
    const bool ownGroup_;
};

}  // namespace kvztest
