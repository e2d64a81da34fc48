/*
 * Takes a snapshot of a TCP connection's counters from the kernel, combining the TCP_INFO socket
 * option with the size of the send queue.
 */
#include "platform/os/socket-traffic.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace kvz::os {

std::optional<SocketTraffic> socketTraffic(int fd) {
    if (fd < 0) return std::nullopt;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    SocketTraffic traffic;
    // The kernel sets length to the bytes it filled in, which may be fewer than this structure
    // has. Fields beyond that stay at zero, so each group is read only when its last member is
    // covered.
    if (length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        traffic.taken = info.tcpi_bytes_acked;
        traffic.received = info.tcpi_bytes_received;
    }
    if (length >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)
        traffic.window = info.tcpi_snd_wnd;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) traffic.queued = static_cast<uint32_t>(queued);
    return traffic;
}

}  // namespace kvz::os
