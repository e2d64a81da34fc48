// The wait of a library inquiry: the caller's thread waits until the loop thread has handled the
// Stop request that closes the inquiry, or until the loop has ended without one.
#include <mutex>

#include "engine/control/zolt-control.h"

int ZOLT_Control::setInquireCond(int32_t outcome) {
    {
        std::lock_guard lock(inquire_mutex);
        inquire_done = outcome == 2 ? 2 : 1;
    }
    inquire_cond.notify_all();
    return 0;
}

int ZOLT_Control::waitForInquire() {
    std::unique_lock lock(inquire_mutex);
    inquire_cond.wait(lock, [this] { return inquire_done != 0; });
    const int32_t outcome = inquire_done;
    // A later inquiry of the same controller waits for its own Stop.
    inquire_done = 0;
    return outcome == 2 ? 2 : 0;
}
