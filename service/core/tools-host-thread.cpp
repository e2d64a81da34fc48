/*
 * Keeps one connection to the tools host and sends the announcement over it from a thread of its
 * own. Each pass of loop() either connects or sends, then pauses for the shared aliveInterval; any
 * exception takes it back to the connecting state. The constructor starts the thread, and the
 * destructor ends it.
 */
#include "service/core/tools-host-thread.h"

#include <algorithm>
#include <chrono>

#include "platform/os/clock.h"
#include "platform/os/socket.h"

namespace kestel {

namespace {
constexpr int32_t kRetryInterval = 300;
constexpr std::chrono::seconds kRebuildAfter(21600);
// The pause tests stop_ in steps of this length, so the destructor need not wait out a whole
// interval.
constexpr std::chrono::milliseconds kStep(250);
}  // namespace

ToolsAnnouncementFactory& toolsAnnouncementFactory() {
    static ToolsAnnouncementFactory factory;  // set by the program before serverMain
    return factory;
}

ToolsHostThread::ToolsHostThread(ServiceState& state, uint16_t servicePort, std::string toolsHost,
                                 uint16_t toolsPort, ToolsAnnouncementFactory factory)
    : state_(state),
      servicePort_(servicePort),
      toolsHost_(std::move(toolsHost)),
      toolsPort_(toolsPort),
      factory_(std::move(factory)) {
    // Started in the body, when all members are initialized, because loop() uses them at once.
    thread_ = std::thread([this] { loop(); });
}

ToolsHostThread::~ToolsHostThread() {
    stop_ = true;
    thread_.join();
}

void ToolsHostThread::pause(std::chrono::milliseconds duration) {
    kvz::sleepUnless(duration, kStep, [this] { return stop_.load(); });
}

void ToolsHostThread::loop() {
    kvz::os::Socket connection;
    std::unique_ptr<ToolsAnnouncement> announcement;
    std::chrono::system_clock::time_point builtAt;
    bool connected = false;
    while (!stop_) {
        if (!connected) {
            try {
                connection = kvz::os::Socket::connect(toolsHost_, toolsPort_);
                announcement = factory_();
                builtAt = kvz::clock().wallNow();
                // A factory that returns null counts as a failed attempt, though connects_ still
                // goes up. A successful pass sends nothing yet: with an interval of 120 the first
                // announcement follows about 120 seconds after connecting.
                connected = announcement != nullptr;
                ++connects_;
            } catch (...) {
                connected = false;
            }
            if (!connected) {
                connection.close();
                state_.aliveInterval = kRetryInterval;
            }
        } else {
            try {
                const auto now = kvz::clock().wallNow();
                // Measured by the wall clock from the last build; only the message is renewed, the
                // connection stays.
                if (now - builtAt > kRebuildAfter) {
                    builtAt = now;
                    announcement = factory_();
                }
                // Set before every send, since a rebuilt announcement does not carry the port yet.
                announcement->setServicePort(servicePort_);
                announcement->message().sendToSocket(connection.fd());
                ++sent_;
            } catch (...) {
                state_.aliveInterval = kRetryInterval;
                connected = false;
                connection.close();
                announcement.reset();
            }
        }
        // At least a second: an interval of 0 must not turn the thread into a busy loop.
        pause(std::chrono::seconds(std::max<int32_t>(1, state_.aliveInterval.load())));
    }
}

}  // namespace kestel
