// Process-wide state of the service, made at start and read by every job.
//
// The ports and the tools host are set by the argument scanner before any thread
// starts and are read-only afterwards. monitorPort is read and written under its
// lock; aliveInterval, stopRequested and the job counts are atomics. One object per
// process (serviceState()).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace kestel {

struct ServiceState {
    uint16_t servicePort = 0;
    std::string toolsHost;
    std::string toolsPortText;  // as given: a number or a TCP service name
    uint16_t toolsPort = 0;
    bool toolsGiven = false;

    std::atomic<int32_t> aliveInterval{120};
    std::atomic<bool> stopRequested{false};
    // Live jobs plus 1; job numbers come from a separate counter that only grows.
    std::atomic<int32_t> activeJobCount{1};

    int32_t monitorPort() const;
    void setMonitorPort(int32_t port);

    // The stop request: sets stopRequested once and wakes whoever waits for it.
    void requestStop();
    // Waits up to `ms` for the stop request; true when it has been made.
    bool waitForStop(int ms);
    // A descriptor that becomes readable with the stop request, for poll loops.
    int stopDescriptor() const { return stopFd_; }

    ServiceState();
    ~ServiceState();
    ServiceState(const ServiceState&) = delete;
    ServiceState& operator=(const ServiceState&) = delete;

  private:
    mutable std::mutex monitorLock_;
    int32_t monitorPort_ = 0;
    std::mutex stopLock_;
    std::condition_variable stopEvent_;
    int stopFd_ = -1;
};

ServiceState& serviceState();

}  // namespace kestel
