/*
 * Lets threads wait for the end of the run, with the flag and the wait under one mutex, and
 * numbers the run's objects through a map that keeps the first number given.
 */
#include "engine/control/stat-info.h"

#include "framework/task/object-description.h"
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
    // The predicate covers a signal given before the wait and spurious wakeups.
    done_cond_.wait(lock, [this] { return done_ == 1; });
    return status_;
}

int32_t ZOLT_StatInfo::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

int32_t ZOLT_DynInfo::numberObject(const OKR_Object_Description& od) {
    const std::u16string key = od.fileName() + u'\n' + od.savename() + u'\n' + od.description();
    const auto [it, fresh] = objectNumbers.try_emplace(key, objectCount);
    if (fresh) ++objectCount;
    return it->second;
}

void ZOLT_DynInfo::resetObjectNumbers(int32_t first) {
    objectNumbers.clear();
    objectCount = first;
}
