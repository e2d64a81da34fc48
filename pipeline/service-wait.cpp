#include "pipeline/service-wait.h"

#include <algorithm>
#include <utility>

#include "framework/log/log-context.h"
#include "framework/log/message-format.h"
#include "platform/os/clock.h"

Service_Wait::Service_Wait(int32_t originator, std::function<void()> onTimeOut)
    : originator_(originator), onTimeOut_(std::move(onTimeOut)), lastHeard_(kvz::clock().monotonicNow()) {}

void Service_Wait::heard() {
    const TimePoint now = kvz::clock().monotonicNow();
    std::lock_guard lock(mutex_);
    lastHeard_ = std::max(lastHeard_, now);
}

void Service_Wait::beginWork() {
    std::lock_guard lock(mutex_);
    ++works_;
}

void Service_Wait::endWork() {
    const TimePoint now = kvz::clock().monotonicNow();
    std::lock_guard lock(mutex_);
    if (works_ > 0) --works_;
    lastHeard_ = std::max(lastHeard_, now);
}

bool Service_Wait::timedOut(TimePoint since, std::string_view where, const char* file, int line) {
    if (timedOut_.load()) return true;
    {
        const TimePoint now = kvz::clock().monotonicNow();
        std::lock_guard lock(mutex_);
        if (works_ > 0 || now - std::max(since, lastHeard_) < kLimit) return false;
    }
    if (timedOut_.exchange(true)) return true;
    okr_log_internal_error(LOG_context_, originator_, file, line, where, kTimeOutText);
    if (onTimeOut_) onTimeOut_();
    return true;
}
