// The job threads: one job per accepted connection.
//
// A connection gets a thread of its own up to maxJobs threads; further connections
// wait, accepted but unread, until a thread is free. A job (run) makes its parameter
// object and dispatcher, registers the setup's handlers and dispatches messages until
// a message of type 220 or 221 was dispatched, a handler's result is not 0 or the
// connection fails. A connection whose first message (header and body) is not complete
// within the first-message time-out, counted from the job's start, is shut down by a
// watchdog thread and closed; the handling of the first message and later messages have no
// time limit. stop() (and the destructor) drops waiting
// connections, shuts down the connections of running jobs so their dispatch ends, and joins every thread.
// enqueue and stop may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/os/socket.h"
#include "service/core/job-setup.h"

namespace kestel {

class JobControl {
  public:
    static constexpr int32_t kEndType = 220;
    static constexpr int32_t kStopOkType = 221;

    struct Limits {
        int maxJobs = 64;
        int firstMessageTimeoutMs = 120000;
    };

    // onJobEnd runs on the job's thread after each job has ended (also for a dropped one).
    JobControl(const JobSetup& setup, Limits limits, std::function<void(int32_t jobNumber)> onJobEnd = {});
    ~JobControl();
    JobControl(const JobControl&) = delete;
    JobControl& operator=(const JobControl&) = delete;

    void enqueue(kvz::os::Socket connection, int32_t jobNumber);
    // One job on the calling thread; returns its job number.
    int32_t run(int32_t jobNumber, kvz::os::Socket& connection);
    void stop();

    int runningJobs() const;
    int threads() const;

  private:
    struct Pending {
        kvz::os::Socket connection;
        int32_t jobNumber;
    };
    void worker();
    void closeConnection(kvz::os::Socket& connection);
    // The first-message watchdog: arm before the first dispatch; disarm after it answers
    // false when the time-out struck first.
    void armFirstMessage(int fd);
    bool disarmFirstMessage(int fd);
    void watchFirstMessages();

    const JobSetup& setup_;
    const Limits limits_;
    std::function<void(int32_t)> onJobEnd_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> queue_;
    std::vector<std::thread> threads_;
    std::set<int> liveConnections_;  // descriptors of running jobs, for stop()
    int idle_ = 0;
    int running_ = 0;
    bool stopping_ = false;
    std::map<int, std::chrono::steady_clock::time_point> firstMessageDeadlines_;
    std::set<int> firstMessageExpired_;
    std::condition_variable watchdogWake_;
    std::thread watchdog_;
};

}  // namespace kestel
