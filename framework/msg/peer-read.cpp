/*
 * Receives message bytes in short waiting rounds, so that a peer falling silent midway is noticed.
 */
#include "framework/msg/peer-read.h"

#include <cerrno>
#include <cstdint>

#include "platform/os/clock.h"
#include "platform/os/socket.h"

namespace okr_peer {

size_t receiveBegun(int fd, void* buffer, size_t length) {
    auto* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    // Restarted by each arrival, so the limit bounds one silence and not the whole transfer.
    auto lastByte = kvz::clock().monotonicNow();
    while (done < length) {
        if (!kvz::os::waitReadable(fd, kRoundMs)) {
            if (kvz::clock().monotonicNow() - lastByte >= kStallLimit)
                throw kvz::os::SocketError("receive (peer silent inside a message)", ETIMEDOUT);
            continue;
        }
        const size_t n = kvz::os::receiveSome(fd, p + done, length - done);
        if (n == 0) break;
        done += n;
        lastByte = kvz::clock().monotonicNow();
    }
    return done;
}

size_t receiveMessage(int fd, void* buffer, size_t length) {
    // Without this, a request for nothing would wait for a byte and store it beyond the buffer.
    if (length == 0) return 0;
    if (kvz::os::receiveSome(fd, buffer, 1) == 0) return 0;
    // For length 1 the inner loop never runs and the result is 1.
    return 1 + receiveBegun(fd, static_cast<uint8_t*>(buffer) + 1, length - 1);
}

}  // namespace okr_peer
