// The wait of a library inquiry: the caller's thread waits until the loop thread has handled the
// Stop request that closes the inquiry, or until the loop has ended without one, or until the
// service has been silent for as long as the opening exchange waits.
#include <mutex>

#include "engine/control/ctrl-task.h"
#include "engine/control/zolt-control.h"
#include "framework/log/message-format.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kWhere = "ZOLT_Control::waitForInquire()";
// The wait looks at the clock at least this often.
constexpr std::chrono::milliseconds kWaitRound{500};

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
    const auto deadline = kvz::clock().monotonicNow() + kOpeningWait;
    int32_t outcome = 0;
    {
        std::unique_lock lock(inquire_mutex);
        while (inquire_done == 0 && kvz::clock().monotonicNow() < deadline)
            inquire_cond.wait_for(lock, kWaitRound);
        outcome = inquire_done;
        // A later inquiry of the same controller waits for its own Stop.
        inquire_done = 0;
    }
    if (outcome == 0) {
        okr_log_internal_error(LOG_context_, originator(), __FILE__, __LINE__, kWhere,
                               "Timed out waiting for message from Kestel.");
        setError(2);
        return 2;
    }
    if (outcome == 2) return 2;
    // What the service sent before its Stop (a failure report among it) counts before the run's
    // flag is read.
    if (ctrl_task && !ctrl_task->drain(kvz::clock().monotonicNow() + kOpeningWait)) {
        okr_log_internal_error(LOG_context_, originator(), __FILE__, __LINE__, kWhere,
                               "The messages of the service were not all handled.");
        setError(2);
        return 2;
    }
    return 0;
}
