// The wait of a library inquiry: the caller's thread waits until the loop thread has handled the
// Stop request that closes the inquiry, or until the loop has ended without one, or until the
// service's silence ends it (service_wait).
#include <mutex>

#include "engine/control/ctrl-task.h"
#include "engine/control/zolt-control.h"
#include "framework/log/message-format.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kWhere = "ZOLT_Control::waitForInquire()";
// The control task's catch-up with what the service sent before its Stop.
constexpr std::chrono::seconds kDrainLimit{600};

}  // namespace

int ZOLT_Control::setInquireCond(int32_t outcome) {
    {
        std::lock_guard lock(inquire_mutex);
        inquire_done = outcome == 2 ? 2 : 1;
    }
    inquire_cond.notify_all();
    return 0;
}

int ZOLT_Control::waitForInquire() {
    const Service_Wait::TimePoint since = kvz::clock().monotonicNow();
    int32_t outcome = 0;
    {
        std::unique_lock lock(inquire_mutex);
        while (inquire_done == 0) {
            inquire_cond.wait_for(lock, Service_Wait::kRound);
            if (inquire_done != 0) break;
            lock.unlock();
            const bool silent = service_wait.timedOut(since, kWhere);
            lock.lock();
            if (silent) break;
        }
        outcome = inquire_done;
        // A later inquiry of the same controller waits for its own Stop.
        inquire_done = 0;
    }
    if (outcome != 1) return 2;  // the loop failed, or the service's silence ended the wait
    // What the service sent before its Stop (a failure report among it) counts before the run's
    // flag is read.
    if (ctrl_task && !ctrl_task->drain(kvz::clock().monotonicNow() + kDrainLimit)) {
        okr_log_internal_error(LOG_context_, originator(), __FILE__, __LINE__, kWhere,
                               "The messages of the service were not all handled.");
        setError(2);
        return 2;
    }
    return 0;
}
