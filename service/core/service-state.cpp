#include "service/core/service-state.h"

#include <chrono>

namespace kestel {

ServiceState& serviceState() {
    static ServiceState state;  // lives until the process exits
    return state;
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
        std::lock_guard<std::mutex> lock(stopLock_);
        stopRequested = true;
    }
    stopEvent_.notify_all();
}

bool ServiceState::waitForStop(int ms) {
    std::unique_lock<std::mutex> lock(stopLock_);
    return stopEvent_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopRequested.load(); });
}

}  // namespace kestel
