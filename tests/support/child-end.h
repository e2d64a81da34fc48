// How a test ends a child process it started (kestel, datamover, qx4, an agent): within a bound,
// and with everything the child started in its own process group; and how a test sees that a
// child still works (treeProgress), so that its guard counts from its last progress.
// Header only; namespace kvztest.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/os/process.h"
#include "tests/support/wait.h"

namespace kvztest {

// What a process and every process below it have done so far: their processor time (with that of
// their ended and reaped children) and the bytes they read and wrote (files, pipes, sockets), one
// sum read from /proc. It changes while any of them works or moves data; a tree that waits for
// nothing but itself keeps it. Zero for a process that is gone.
inline uint64_t treeProgress(pid_t pid) {
    uint64_t sum = 0;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (FILE* f = std::fopen((proc + "/stat").c_str(), "r")) {
        char stat[1024] = {};
        const size_t n = std::fread(stat, 1, sizeof stat - 1, f);
        std::fclose(f);
        // After the name: state, then fields 4..17 of proc(5); utime, stime, cutime, cstime are
        // the 14th to 17th.
        const char* close = n > 0 ? std::strrchr(stat, ')') : nullptr;
        unsigned long long field[15] = {};
        char state = 0;
        if (close != nullptr &&
            std::sscanf(
                close + 1, " %c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
                &state, &field[0], &field[1], &field[2], &field[3], &field[4], &field[5], &field[6],
                &field[7], &field[8], &field[9], &field[10], &field[11], &field[12], &field[13]) == 15)
            sum += field[10] + field[11] + field[12] + field[13];
    }
    if (FILE* f = std::fopen((proc + "/io").c_str(), "r")) {
        char name[64];
        unsigned long long value = 0;
        while (std::fscanf(f, "%63s %llu", name, &value) == 2)
            if (std::strcmp(name, "rchar:") == 0 || std::strcmp(name, "wchar:") == 0) sum += value;
        std::fclose(f);
    }
    if (DIR* tasks = ::opendir((proc + "/task").c_str())) {
        while (const dirent* t = ::readdir(tasks)) {
            if (t->d_name[0] == '.') continue;
            FILE* f = std::fopen((proc + "/task/" + t->d_name + "/children").c_str(), "r");
            if (f == nullptr) continue;
            for (int child = 0; std::fscanf(f, "%d", &child) == 1;) sum += treeProgress(child);
            std::fclose(f);
        }
        ::closedir(tasks);
    }
    return sum;
}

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
