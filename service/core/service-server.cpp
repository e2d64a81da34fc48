#include "service/core/service-server.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <iostream>

#include "framework/log/message-catalog.h"
#include "platform/os/clock.h"
#include "platform/os/registry.h"
#include "service/core/diskscan-thread.h"
#include "service/core/server-arguments.h"
#include "service/core/service-settings.h"
#include "service/core/tools-host-thread.h"

namespace kestel {

namespace {

constexpr int kAcceptWaitMs = 1000;
constexpr std::chrono::milliseconds kPauseAfterAccept(2000);
constexpr std::chrono::milliseconds kPauseStep(100);
constexpr std::chrono::milliseconds kAcceptFailurePause(100);
// Clients wait in the listener's queue while the loop pauses between jobs. A short queue makes the
// system drop the handshakes of those beyond it; a client that loses the race for a free place
// for about a minute is reset in the middle of its first message. The system's bound instead.
constexpr int kListenBacklog = SOMAXCONN;

// Waits until the listener can be read or the stop request is made.
bool listenerReadable(const kvz::os::Socket& listener, const ServiceState& state) {
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {state.stopDescriptor(), POLLIN, 0}};
    const nfds_t count = state.stopDescriptor() >= 0 ? 2 : 1;
    int n = ::poll(fds, count, kAcceptWaitMs);
    return n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

}  // namespace

ServiceServer::ServiceServer(ServiceState& state, const JobSetup& setup, ServerOptions options)
    : state_(state),
      setup_(setup),
      options_(std::move(options)),
      listener_(kvz::os::Socket::listen(options_.bindAddress, options_.port, kListenBacklog)),
      port_(listener_.localAddress().port()),
      peers_(state.toolsHost, options_.allowedPeers) {}

void ServiceServer::run() {
    JobControl jobs(setup_, options_.limits, [this](int32_t) { --state_.activeJobCount; });
    while (!state_.stopRequested) {
        try {
            if (!listenerReadable(listener_, state_)) continue;
            if (state_.stopRequested) break;
            kvz::os::SocketAddress peer;
            kvz::os::Socket connection = listener_.accept(&peer);
            if (!peers_.accepts(peer)) {
                std::cerr << "kestel: connection from " << peer.host() << " refused: not an accepted peer"
                          << std::endl;
                continue;
            }
            const int32_t jobNumber = nextJobNumber_++;
            ++state_.activeJobCount;
            jobs.enqueue(std::move(connection), jobNumber);
            // The pause after each accept, in steps, so that a stop request ends it early.
            for (auto paused = std::chrono::milliseconds(0);
                 paused < kPauseAfterAccept && !state_.stopRequested; paused += kPauseStep)
                kvz::clock().sleepFor(kPauseStep);
        } catch (...) {
            // A failed accept (no descriptors left, a peer gone) is retried after a short pause.
            kvz::clock().sleepFor(kAcceptFailurePause);
        }
    }
    jobs.stop();
    setup_.runStopSteps();
}

int serverMain(int argc, char** argv) {
    ServiceState& state = serviceState();
    // Without a catalog, or with one of another version, the built-in texts serve.
    if (okr_open_message_catalog(false, "QZW") == 0) okr_check_message_catalog(3, 2, 0, 6);
    state.activeJobCount = 1;
    parseArguments(argc, argv, state, std::cout, std::cerr);
    const ServiceSettings settings = ServiceSettings::read(kvz::os::Registry::standard());
    jobSetup().runStartSteps();  // before the job and background threads

    ServerOptions options;
    options.port = state.servicePort;
    options.limits.maxJobs = settings.maxConnections;
    options.limits.firstMessageTimeoutMs = settings.firstMessageTimeoutMs;
    options.allowedPeers = settings.allowedPeers;
    ServiceServer server(state, jobSetup(), options);
    DiskscanThread diskscan;
    std::unique_ptr<ToolsHostThread> toolsHost;
    if (state.toolsPort != 0 && toolsAnnouncementFactory())
        toolsHost = std::make_unique<ToolsHostThread>(state, state.servicePort, state.toolsHost,
                                                      state.toolsPort, toolsAnnouncementFactory());
    server.run();
    return 0;
}

}  // namespace kestel
