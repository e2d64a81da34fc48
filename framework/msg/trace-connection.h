// The trace channel: a second TCP connection on the local host that carries a library run's trace
// text to the service.
//
// Frames: an 8-byte header of two little-endian 32-bit words {0xDEADBEAF, payload length}, then the
// payload (narrow text, no terminator), at most 1024 bytes. A longer text is split: the first frame
// carries its first 1024 bytes, every further frame four spaces and the next at most 1020 bytes.
//
// Receiver (service side): listens on 127.0.0.1 only, on a port the system chooses, and accepts
// loopback peers only (others are closed at once). Sender (library side): connects to 127.0.0.1.
// Once a send or receive fails, the channel stays unusable (isOk false). One thread per end; no
// lock. The destructor closes both sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/os/socket.h"

class ZOLT_TraceConnection {
  public:
    static constexpr uint32_t kMagic = 0xDEADBEAF;
    static constexpr int32_t kMaxPayload = 1024;

    // Receiver: listens on 127.0.0.1, port chosen by the system, backlog 5.
    ZOLT_TraceConnection();
    // Sender: connects to the receiver's port on 127.0.0.1 (a second attempt on a new socket when
    // the first fails); isOk tells whether one of them connected.
    explicit ZOLT_TraceConnection(int32_t port);
    ~ZOLT_TraceConnection();
    ZOLT_TraceConnection(const ZOLT_TraceConnection&) = delete;
    ZOLT_TraceConnection& operator=(const ZOLT_TraceConnection&) = delete;

    bool isOk() const { return ok_; }
    int32_t getPort() const { return port_; }
    // Sender: the errno of the last failed connect (0 when it connected).
    int connectError() const { return connectError_; }

    // Receiver: waits for one loopback sender (timeoutMs -1: no limit), keeps the connection and
    // returns its descriptor; -1 when none came in time or the listener failed.
    int accept(int timeoutMs = -1);

    // Sends the text in frames. 0 when the channel is unusable (nothing sent); else the payload
    // length of the last frame; -1 when the socket failed or the receiver took no byte for 600 s
    // (the channel becomes unusable; see peer-write.h).
    int32_t send(const char* text, int32_t length);
    int32_t send(std::string_view text) { return send(text.data(), static_cast<int32_t>(text.size())); }

    // Receives one frame into buffer and puts a zero byte behind it; returns the payload length.
    // 0 when the channel is unusable. -1, and the channel unusable, for a wrong magic, a length
    // below 0, above 1024 or not smaller than size, or a socket failure or end of stream (a frame
    // that stops half-way fails after 600 s without a byte, see peer-read.h).
    int32_t receive(char* buffer, int32_t size);

    // Closes the connection, then the listener.
    void close();

  private:
    bool ok_ = false;
    int32_t port_ = 0;
    int connectError_ = 0;
    kvz::os::Socket listener_;
    kvz::os::Socket connection_;
};

// Receiver loop of the service side: accepts one sender (see accept) and hands every payload to
// sink, in arrival order, until the channel ends. Returns false when no sender came.
bool zolt_receiveTrace(ZOLT_TraceConnection& channel, const std::function<void(std::string_view)>& sink,
                       int acceptTimeoutMs = -1);
