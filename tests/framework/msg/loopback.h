// A connected pair of sockets on 127.0.0.1 for the message tests, and helpers for raw frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/socket.h"

namespace msgtest {

struct Loopback {
    kvz::os::Socket listener;
    kvz::os::Socket client;
    kvz::os::Socket server;

    Loopback() {
        listener = kvz::os::Socket::listen("127.0.0.1", 0);
        client = kvz::os::Socket::connect("127.0.0.1", listener.localAddress().port());
        server = listener.accept();
    }
};

// Units as big-endian bytes.
inline std::vector<uint8_t> bigEndian(std::u16string_view units) {
    std::vector<uint8_t> bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<uint8_t>(u >> 8));
        bytes.push_back(static_cast<uint8_t>(u));
    }
    return bytes;
}

// Everything the peer sends until it closes (bounded by maxBytes).
inline std::vector<uint8_t> drain(const kvz::os::Socket& s, size_t maxBytes = 1 << 20) {
    std::vector<uint8_t> all;
    uint8_t buffer[4096];
    while (all.size() < maxBytes) {
        size_t n = s.receiveSome(buffer, sizeof buffer);
        if (n == 0) break;
        all.insert(all.end(), buffer, buffer + n);
    }
    return all;
}

}  // namespace msgtest
