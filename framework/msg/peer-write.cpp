#include "framework/msg/peer-write.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "framework/msg/peer-read.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"

namespace okr_peer {
namespace {

// Waits up to kRoundMs for room to write; true when there is (or the socket has an error to tell).
bool writable(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    for (;;) {
        const int rc = ::poll(&entry, 1, kRoundMs);
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw kvz::os::SocketError("poll", errno);
        }
        return rc > 0;
    }
}

}  // namespace

void sendAll(int fd, const void* data, size_t length) {
    if (fd < 0) throw kvz::os::SocketError("send", EBADF);
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    auto lastByte = kvz::clock().monotonicNow();
    while (done < length) {
        const ssize_t n = ::send(fd, p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            lastByte = kvz::clock().monotonicNow();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw kvz::os::SocketError("send", errno);
        // No room: wait for the peer to take bytes, within the bound.
        while (!writable(fd)) {
            if (kvz::clock().monotonicNow() - lastByte >= kStallLimit)
                throw kvz::os::SocketError("send (peer takes no byte)", ETIMEDOUT);
        }
    }
}

}  // namespace okr_peer
