#include "pipeline/service-wait.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "framework/log/function-trace.h"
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

void Service_Wait::watch(int fd) {
    std::lock_guard lock(mutex_);
    watched_ = fd;
    traffic_ = kvz::os::socketTraffic(fd);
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

bool Service_Wait::timedOut(TimePoint since, std::string_view where) {
    if (timedOut_.load()) return true;
    {
        const TimePoint now = kvz::clock().monotonicNow();
        std::lock_guard lock(mutex_);
        if (watched_ >= 0) {
            // The service took or sent bytes since the last look: it is alive.
            const auto traffic = kvz::os::socketTraffic(watched_);
            if (traffic && traffic != traffic_) lastHeard_ = std::max(lastHeard_, now);
            traffic_ = traffic;
        }
        if (works_ > 0 || now - std::max(since, lastHeard_) < kLimit) return false;
    }
    // Published only once reported and acted on: a waiter that meets the time-out here waits for
    // the finder, and one that reads timedOut_ sees the run's error flag set.
    if (reporter_.load() == std::this_thread::get_id()) return true;  // asked from onTimeOut itself
    std::call_once(reported_, [&] {
        reporter_.store(std::this_thread::get_id());
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, where, "the service is silent");
        okr_log_msgid(zuq::ZUQ2021E, LOG_context_, originator_, static_cast<int>(kLimit.count()));
        if (onTimeOut_) onTimeOut_();
        timedOut_.store(true);
    });
    return true;
}
