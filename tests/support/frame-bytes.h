// Test support: the bytes of a message's control frame as its sender writes them, for peers that
// send a frame in parts (half-way, a byte at a time). Header only; namespace kvztest.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/msg/message-block.h"
#include "platform/os/socket.h"

namespace kvztest {

// The whole frame of `message`, sent through a loopback pair by the framing itself.
inline std::vector<uint8_t> frameBytes(OKR_MessageBlock& message) {
    kvz::os::Socket listener = kvz::os::Socket::listen("127.0.0.1", 0);
    kvz::os::Socket in = kvz::os::Socket::connect("127.0.0.1", listener.localAddress().port());
    kvz::os::Socket out = listener.accept();
    message.sendToSocket(in.fd());
    in.close();
    std::vector<uint8_t> bytes;
    uint8_t buffer[4096];
    for (size_t n; (n = out.receiveSome(buffer, sizeof buffer)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}
inline std::vector<uint8_t> frameBytes(OKR_MessageBlock&& message) {
    return frameBytes(message);
}

// The first `count` bytes of the frame.
inline std::vector<uint8_t> framePrefix(OKR_MessageBlock&& message, size_t count) {
    std::vector<uint8_t> bytes = frameBytes(message);
    if (count < bytes.size()) bytes.resize(count);
    return bytes;
}

}  // namespace kvztest
