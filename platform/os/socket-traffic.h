// What the system knows of a TCP connection's traffic, for a waiter that must tell a peer that
// still takes or sends bytes from one that has gone quiet: bytes the peer has taken (acknowledged),
// bytes received from it, the room it last offered and the bytes still queued to it. Any change
// between two looks means the peer did something. Bytes the peer has taken into its own receive
// buffer count as taken, whether its program has read them yet or not. Thread-safe (no state).
#pragma once

#include <cstdint>
#include <optional>

namespace kvz::os {

struct SocketTraffic {
    uint64_t taken = 0;     // acknowledged by the peer
    uint64_t received = 0;  // from the peer
    uint32_t window = 0;    // the peer's last offered receive window
    uint32_t queued = 0;    // written and not yet acknowledged
    bool operator==(const SocketTraffic&) const = default;
};

// None when fd is no TCP socket (or closed).
std::optional<SocketTraffic> socketTraffic(int fd);

}  // namespace kvz::os
