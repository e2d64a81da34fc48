// The announcement of this service to the configuration tool on the tools host.
//
// Connects to the tools host and port, then every aliveInterval seconds sends a
// host announcement carrying the service port over the same connection; the
// announcement is rebuilt at most every 6 hours. After any failure the connection is
// dropped, aliveInterval becomes 300 and the thread connects anew after that wait.
// The announcement message comes from the factory the program registers (the
// configuration-tool messages); without one the thread does not run. Waits go through
// kvz::clock() in steps; the destructor stops and joins the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "framework/msg/message.h"
#include "service/core/service-state.h"

namespace kestel {

class ToolsAnnouncement {
  public:
    virtual ~ToolsAnnouncement() = default;
    virtual void setServicePort(int32_t port) = 0;
    virtual OKR_Message& message() = 0;
};

using ToolsAnnouncementFactory = std::function<std::unique_ptr<ToolsAnnouncement>()>;

// The factory of this process; set before serverMain starts, read-only afterwards.
ToolsAnnouncementFactory& toolsAnnouncementFactory();

class ToolsHostThread {
  public:
    ToolsHostThread(ServiceState& state, uint16_t servicePort, std::string toolsHost, uint16_t toolsPort,
                    ToolsAnnouncementFactory factory);
    ~ToolsHostThread();
    ToolsHostThread(const ToolsHostThread&) = delete;
    ToolsHostThread& operator=(const ToolsHostThread&) = delete;

    int sent() const { return sent_; }
    int connects() const { return connects_; }

  private:
    void loop();
    void pause(std::chrono::milliseconds duration);

    ServiceState& state_;
    const uint16_t servicePort_;
    const std::string toolsHost_;
    const uint16_t toolsPort_;
    ToolsAnnouncementFactory factory_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::atomic<int> connects_{0};
    std::thread thread_;
};

}  // namespace kestel
