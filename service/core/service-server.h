// The service's accept loop: the listener on the service port and one job per
// accepted connection.
//
// run() accepts until the stop request of its ServiceState, pausing 2000 ms (on the
// process clock) after every accepted connection; peers the PeerFilter refuses are
// closed at once with a log line. Job numbers come from a counter that only grows;
// activeJobCount counts the live jobs (plus 1). When run() returns, every job thread
// has ended or was given up, and the setup's stop steps have run. The listener is made by the constructor (a
// SocketError when the port cannot be had).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/os/socket.h"
#include "service/core/job-control.h"
#include "service/core/job-setup.h"
#include "service/core/peer-filter.h"
#include "service/core/service-state.h"

namespace kestel {

struct ServerOptions {
    uint16_t port = 0;        // 0: a port the system chooses
    std::string bindAddress;  // "" listens on every address
    JobControl::Limits limits;
    std::string allowedPeers;  // further accepted hosts, besides the tools host
};

class ServiceServer {
  public:
    ServiceServer(ServiceState& state, const JobSetup& setup, ServerOptions options);
    ServiceServer(const ServiceServer&) = delete;
    ServiceServer& operator=(const ServiceServer&) = delete;

    uint16_t port() const { return port_; }
    void run();

    int32_t lastJobNumber() const { return nextJobNumber_ - 1; }

  private:
    ServiceState& state_;
    const JobSetup& setup_;
    ServerOptions options_;
    kvz::os::Socket listener_;
    uint16_t port_ = 0;
    PeerFilter peers_;
    std::atomic<int32_t> nextJobNumber_{1};
};

// The service's body once the shell has decided to run: arguments, settings,
// background threads, the accept loop. Returns 0 after the stop request.
int serverMain(int argc, char** argv);

}  // namespace kestel
