/*
 * Carries trace text over a loopback TCP connection, cut into frames by send and taken off one at
 * a time by receive. On the receiving side the first constructor opens listener_ and accept fills
 * connection_; on the sending side the second constructor fills connection_ directly. Both
 * transfer methods need ok_ and a valid connection_. A socket error or a bad frame clears ok_ for
 * good, and that is what ends the loop in zolt_receiveTrace.
 */
#include "framework/msg/trace-connection.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/msg/peer-read.h"
#include "framework/msg/peer-write.h"
#include "platform/os/byte-order.h"

namespace {

constexpr const char* kLoopback = "127.0.0.1";
// The four leading spaces count as payload, so they come off the text a continuation frame can
// hold: 1020 bytes.
constexpr int32_t kContinuationBytes = ZOLT_TraceConnection::kMaxPayload - 4;

}  // namespace

ZOLT_TraceConnection::ZOLT_TraceConnection() {
    try {
        // Port 0 asks the system for a free port, so the real number has to be read back from the
        // bound socket.
        listener_ = kvz::os::Socket::listen(kLoopback, 0, 5);
        port_ = listener_.localAddress().port();
        ok_ = true;
    } catch (const kvz::os::SocketError&) {
        ok_ = false;
    }
}

ZOLT_TraceConnection::ZOLT_TraceConnection(int32_t port) {
    // Checked before the cast to 16 bits, which would turn 65537 into port 1. No connect is tried
    // here, so EINVAL takes the place of an errno.
    if (port <= 0 || port > 65535) {
        connectError_ = EINVAL;
        return;
    }
    for (int attempt = 0; attempt < 2 && !ok_; ++attempt) {
        try {
            connection_ = kvz::os::Socket::connect(kLoopback, static_cast<uint16_t>(port));
            ok_ = true;
            connectError_ = 0;
        } catch (const kvz::os::SocketError& e) {
            connectError_ = e.error();
        }
    }
}

ZOLT_TraceConnection::~ZOLT_TraceConnection() {
    close();
}

int ZOLT_TraceConnection::accept(int timeoutMs) {
    if (!listener_.valid()) return -1;
    // The deadline is fixed once, so refused peers do not prolong the wait: with 1000 ms and a
    // foreign peer after 400 ms, the next wait is at most 600 ms.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    try {
        for (;;) {
            int wait = -1;
            if (timeoutMs >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // An expired deadline must become 0, since a negative wait stands for no limit.
                wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            }
            if (!listener_.waitReadable(wait)) return -1;
            kvz::os::SocketAddress peer;
            kvz::os::Socket accepted = listener_.accept(&peer);
            if (!peer.isLoopback()) continue;  // closed at once by the destructor
            connection_ = std::move(accepted);
            return connection_.fd();
        }
    } catch (const kvz::os::SocketError&) {
        return -1;
    }
}

// A text of 2500 bytes goes out as payloads of 1024, 1024 (1020 of text) and 460 (456 of text),
// and the result is 460.
int32_t ZOLT_TraceConnection::send(const char* text, int32_t length) {
    if (!ok_ || !connection_.valid()) return 0;
    // A negative length or a null text still sends one frame, with an empty payload.
    if (length < 0 || (length > 0 && !text)) length = 0;
    int32_t last = 0;
    try {
        std::vector<uint8_t> frame(8 + kMaxPayload);
        auto sendFrame = [&](bool continuation, const char* bytes, int32_t count) {
            int32_t payload = count + (continuation ? 4 : 0);
            kvz::bytes::putLE32(frame.data(), kMagic);
            kvz::bytes::putLE32(frame.data() + 4, static_cast<uint32_t>(payload));
            uint8_t* at = frame.data() + 8;
            if (continuation) {
                std::memset(at, ' ', 4);
                at += 4;
            }
            if (count > 0) std::memcpy(at, bytes, static_cast<size_t>(count));
            okr_peer::sendAll(connection_.fd(), frame.data(), 8 + static_cast<size_t>(payload));
            last = payload;
        };
        int32_t first = length < kMaxPayload ? length : kMaxPayload;
        sendFrame(false, text, first);
        for (int32_t done = first; done < length;) {
            int32_t piece = length - done < kContinuationBytes ? length - done : kContinuationBytes;
            sendFrame(true, text + done, piece);
            done += piece;
        }
    } catch (const kvz::os::SocketError&) {
        ok_ = false;
        return -1;
    }
    return last;
}

int32_t ZOLT_TraceConnection::receive(char* buffer, int32_t size) {
    if (!ok_ || !connection_.valid() || !buffer || size <= 0) return 0;
    try {
        uint8_t header[8];
        // A short count is turned into a SocketError so that the catch below handles it like a
        // failed socket.
        if (okr_peer::receiveMessage(connection_.fd(), header, sizeof header) != sizeof header)
            throw kvz::os::SocketError("receive", ECONNRESET);
        uint32_t magic = kvz::bytes::getLE32(header);
        int32_t length = static_cast<int32_t>(kvz::bytes::getLE32(header + 4));
        bool good = magic == kMagic;
        if (!good) std::printf("wrong MAGIC_WORD in header : %d\n", static_cast<int32_t>(magic));
        // A length equal to size is refused because the zero byte needs room too. The payload of a
        // refused frame stays unread, so the next header could no longer be found and the channel
        // is given up.
        if (length < 0 || length > kMaxPayload || length >= size) {
            std::printf("wrong len in header : %d <=> %d\n", length, size);
            good = false;
        }
        std::fflush(stdout);
        if (!good) {
            ok_ = false;
            return -1;
        }
        if (okr_peer::receiveBegun(connection_.fd(), buffer, static_cast<size_t>(length)) !=
            static_cast<size_t>(length))
            throw kvz::os::SocketError("receive", ECONNRESET);
        buffer[length] = '\0';  // also for an empty frame, so the buffer always holds a text
        return length;
    } catch (const kvz::os::SocketError&) {
        // The caller's buffer gets this text, cut to size - 1 characters; only the result -1 tells
        // it from received trace text.
        std::string text = "exception in recvAtLeast()";
        size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
        ok_ = false;
        return -1;
    }
}

void ZOLT_TraceConnection::close() {
    connection_.close();
    listener_.close();
}

bool zolt_receiveTrace(ZOLT_TraceConnection& channel, const std::function<void(std::string_view)>& sink,
                       int acceptTimeoutMs) {
    if (channel.accept(acceptTimeoutMs) < 0) return false;
    // One byte more than the largest payload, or receive would refuse a full frame of 1024 bytes.
    char buffer[ZOLT_TraceConnection::kMaxPayload + 1];
    while (channel.isOk()) {
        int32_t n = channel.receive(buffer, sizeof buffer);
        // An empty frame yields 0 and is skipped without ending the loop; after -1 isOk is false
        // and the loop stops.
        if (n > 0) sink(std::string_view(buffer, static_cast<size_t>(n)));
    }
    return true;
}
