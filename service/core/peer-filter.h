// Which peers may use the service port.
//
// Accepted: loopback, this machine's own addresses, the addresses of the tools host
// and of every further host or address given in the setting. Names are resolved when
// a peer is checked, so a changed address of the tools host is followed. Read-only
// after construction; any thread may call accepts().
#pragma once

#include <string>
#include <vector>

#include "platform/os/socket.h"

namespace kestel {

class PeerFilter {
  public:
    // extraHosts: host names or addresses separated by blanks, commas or semicolons.
    PeerFilter(std::string toolsHost, const std::string& extraHosts);

    bool accepts(const kvz::os::SocketAddress& peer) const;
    const std::vector<std::string>& hosts() const { return hosts_; }

  private:
    std::vector<std::string> hosts_;
};

}  // namespace kestel
