// The job threads: one job per accepted connection.
//
// A connection gets a thread of its own up to maxJobs threads; further connections
// wait, accepted but unread, until a thread is free. A job (run) makes its parameter
// object and dispatcher, registers the setup's handlers and dispatches messages until
// a message of type 220 or 221 was dispatched, a handler's result is not 0 or the
// connection fails. A connection whose first message (header and body) is not complete
// within the first-message time-out, counted from the job's start, is shut down for reading
// by a watchdog thread and closed; a first message that was complete is handled even when the
// time-out struck as it completed. The handling of the first message and later messages have no
// time limit. stop() (and the destructor) drops waiting connections, shuts down the connections
// of running jobs so their dispatch ends, and waits for the job threads at most stopGraceMs:
// a job still running then (stuck in a handler) is named on standard error and given up. Its
// thread goes on with the state it shares with the control, which it keeps alive; it no longer
// calls onJobEnd, and the setup must outlive it (the service's setup lives for the process).
// enqueue and stop may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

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
        int stopGraceMs = 5000;
    };

    // onJobEnd runs on the job's thread after each job has ended (also for a dropped one, then on
    // the thread that drops it), never for a job given up at stop. It must not call the control.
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
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace kestel
