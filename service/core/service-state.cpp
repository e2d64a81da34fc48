/*
 * Holds the process's shared state and spreads the stop request in three forms: a flag to test, a
 * condition to wait on and a descriptor to poll.
 */
#include "service/core/service-state.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace kestel {

ServiceState& serviceState() {
    static ServiceState state;  // lives until the process exits
    return state;
}

// If eventfd fails, the descriptor is -1; requestStop and the destructor then pass over it, and
// the flag and the condition still work.
ServiceState::ServiceState() : stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServiceState::~ServiceState() {
    if (stopFd_ >= 0) ::close(stopFd_);
}

int32_t ServiceState::monitorPort() const {
    std::lock_guard<std::mutex> lock(monitorLock_);
    return monitorPort_;
}

void ServiceState::setMonitorPort(int32_t port) {
    std::lock_guard<std::mutex> lock(monitorLock_);
    monitorPort_ = port;
}

void ServiceState::requestStop() {
    {
        // The flag changes under the lock so that a waiter cannot test it, miss the notification
        // and then sleep.
        std::lock_guard<std::mutex> lock(stopLock_);
        stopRequested = true;
    }
    if (stopFd_ >= 0) {
        const uint64_t one = 1;
        // Written after the flag is set, so a woken poll loop finds stopRequested true. Reading
        // the descriptor would clear it for the other pollers.
        [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    }
    stopEvent_.notify_all();
}

bool ServiceState::waitForStop(int ms) {
    std::unique_lock<std::mutex> lock(stopLock_);
    // The predicate makes an earlier request return at once and ignores false wakeups.
    return stopEvent_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopRequested.load(); });
}

}  // namespace kestel
