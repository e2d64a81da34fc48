#include "engine/control/stat-info.h"

#include "platform/os/clock.h"

ZOLT_StatInfo::ZOLT_StatInfo() : starttime(kvz::clock().wallNow()) {}

void ZOLT_StatInfo::signalDone() {
    {
        std::lock_guard lock(mutex_);
        done_ = 1;
    }
    done_cond_.notify_all();
}

int32_t ZOLT_StatInfo::waitDone() {
    std::unique_lock lock(mutex_);
    done_cond_.wait(lock, [this] { return done_ == 1; });
    return status_;
}

int32_t ZOLT_StatInfo::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}
