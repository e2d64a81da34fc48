// Test support: a scripted stand-in for the service kestel on the control connection.
//
// It listens as kestel does (every address, a port the system chooses) and serves one connection
// from this machine (other peers are closed and waited past). Its thread plays a step table on that
// connection: expect a message of a type, send a message, send raw bytes, collect every frame up
// to the end of the stream, hold the connection silent, relay the connection to a real service
// until the library sends a message of a type and then fall silent, close. A step that fails ends the play
// and is kept as a failure. When the play ends the connection is closed, so the other side never waits on a
// peer that has nothing more to say. Every wait is bounded (readLimit per read and for the accept, a hold by
// its own limit). Header only; namespace kvztest.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/msg/message-parts.h"
#include "framework/msg/message.h"
#include "framework/text/wide.h"
#include "platform/os/socket.h"
#include "tests/support/wait.h"

namespace kvztest {

// One frame the peer read: the header's type and the message's whole text.
struct PeerFrame {
    int32_t type = -1;
    std::u16string text;
};

// The frame's text decoded into a message class.
template <class M>
M decodeFrame(const PeerFrame& frame) {
    M message;
    message.setReceivedText(frame.text);
    message.decode();
    return message;
}

class ServicePeer {
  public:
    struct Step {
        enum class Kind { Expect, Send, Raw, Collect, Hold, Relay, Close } kind = Kind::Close;
        int32_t type = 0;                   // Expect
        std::function<void(int fd)> send;   // Send
        std::vector<uint8_t> bytes;         // Raw
        size_t limit = 0;                   // Collect: at most this many frames
        std::chrono::milliseconds hold{0};  // Hold, Relay: at most this long
        uint16_t upstream = 0;              // Relay: the real service's port
    };

    static Step expect(int32_t type) {
        Step s;
        s.kind = Step::Kind::Expect;
        s.type = type;
        return s;
    }
    template <class M>
    static Step send(M message) {
        Step s;
        s.kind = Step::Kind::Send;
        s.send = [m = std::move(message)](int fd) mutable { m.sendToSocket(fd); };
        return s;
    }
    static Step raw(std::vector<uint8_t> bytes) {
        Step s;
        s.kind = Step::Kind::Raw;
        s.bytes = std::move(bytes);
        return s;
    }
    // Units as big-endian UTF-16, the control protocol's byte form.
    static Step rawUnits(std::u16string_view units) {
        std::vector<uint8_t> bytes;
        for (char16_t u : units) {
            bytes.push_back(static_cast<uint8_t>(u >> 8));
            bytes.push_back(static_cast<uint8_t>(u));
        }
        return raw(std::move(bytes));
    }
    static Step collect(size_t limit = 1000000) {
        Step s;
        s.kind = Step::Kind::Collect;
        s.limit = limit;
        return s;
    }
    // Keeps the connection open without reading or writing until release() or finish(), at most
    // `limit`: a service whose job has fallen silent.
    static Step hold(std::chrono::milliseconds limit) {
        Step s;
        s.kind = Step::Kind::Hold;
        s.hold = limit;
        return s;
    }
    // Connects to the service on `upstream` and passes everything both ways, each frame of the
    // library kept as received, until the library has sent a message of `type` (passed on too);
    // from then on what the service sends is dropped: a job fallen silent right after that
    // message, until release() or finish(), at most `limit`.
    static Step relay(uint16_t upstream, int32_t type, std::chrono::milliseconds limit) {
        Step s;
        s.kind = Step::Kind::Relay;
        s.upstream = upstream;
        s.type = type;
        s.hold = limit;
        return s;
    }
    static Step close() { return Step{}; }

    explicit ServicePeer(std::vector<Step> steps, std::chrono::milliseconds readLimit = hangGuard())
        : steps_(std::move(steps)), readLimit_(readLimit), listener_(kvz::os::Socket::listen("", 0)) {}
    ~ServicePeer() { finish(); }
    ServicePeer(const ServicePeer&) = delete;
    ServicePeer& operator=(const ServicePeer&) = delete;

    uint16_t port() const { return listener_.localAddress().port(); }

    // Accepts one connection and plays the steps on a thread of its own.
    void start() {
        thread_ = std::thread([this] { play(); });
    }
    // Ends a hold of the play, now or when it comes.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        releasedCond_.notify_all();
    }
    // Ends a hold and waits for the play to end; true when every step passed.
    bool finish() {
        release();
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return failures_.empty();
    }
    std::vector<std::string> failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    std::vector<PeerFrame> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    bool accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

  private:
    static constexpr const char* kEndOfStream = "end of stream";

    void fail(std::string text) {
        std::lock_guard lock(mutex_);
        failures_.push_back(std::move(text));
    }

    bool acceptLocal() {
        const auto end = std::chrono::steady_clock::now() + readLimit_;
        while (std::chrono::steady_clock::now() < end) {
            if (!listener_.waitReadable(100)) continue;
            kvz::os::SocketAddress peer;
            kvz::os::Socket s = listener_.accept(&peer);
            if (!peer.isLocalMachine()) continue;  // closed at once
            const timeval limit{static_cast<time_t>(readLimit_.count() / 1000),
                                static_cast<suseconds_t>(readLimit_.count() % 1000 * 1000)};
            ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            connection_ = std::move(s);
            std::lock_guard lock(mutex_);
            accepted_ = true;
            return true;
        }
        fail("no connection within the limit");
        return false;
    }

    // Reads one frame; false at the end of the stream or on a broken frame (kept as `why`).
    bool readFrame(PeerFrame& frame, std::string& why) {
        if (!connection_.waitReadable(static_cast<int>(readLimit_.count()))) {
            why = "nothing to read within the limit";
            return false;
        }
        char first = 0;
        if (::recv(connection_.fd(), &first, 1, MSG_PEEK) == 0) {
            why = kEndOfStream;
            return false;
        }
        try {
            OKR_MessageBlock block(u"message");
            block.readFromSocket(connection_.fd());
            OKR_MessageVersion version;
            OKR_MessageHeader header;
            block >> version >> header;
            frame.type = header.getType();
            frame.text = block.getText();
            return true;
        } catch (const OKR_MessageStreamException& e) {
            why = kvz::narrow(e.getText());
        } catch (const OKR_IllegalParameterException&) {
            why = "a frame whose message does not decode";
        }
        return false;
    }

    // Reads and drops what arrives until the end of the stream or a pause of readLimit.
    void drain() {
        char buffer[65536];
        while (connection_.waitReadable(static_cast<int>(readLimit_.count()))) {
            try {
                if (connection_.receiveSome(buffer, sizeof buffer) == 0) return;
            } catch (const std::exception&) {
                return;
            }
        }
    }

    void play() {
        try {
            if (!acceptLocal()) return;
            for (Step& step : steps_) {
                if (!playStep(step)) break;
            }
        } catch (const std::exception& e) {
            fail(std::string("peer: ") + e.what());
        } catch (const OKR_MessageStreamException& e) {
            fail("peer: " + kvz::narrow(e.getText()));
        }
        connection_.close();
    }

    bool playStep(Step& step) {
        switch (step.kind) {
            case Step::Kind::Expect: {
                PeerFrame frame;
                std::string why;
                if (!readFrame(frame, why)) {
                    fail("expected type " + std::to_string(step.type) + ": " + why);
                    return false;
                }
                {
                    std::lock_guard lock(mutex_);
                    received_.push_back(frame);
                }
                if (frame.type != step.type) {
                    fail("expected type " + std::to_string(step.type) + ", got " +
                         std::to_string(frame.type));
                    return false;
                }
                return true;
            }
            case Step::Kind::Send:
                step.send(connection_.fd());
                return true;
            case Step::Kind::Raw:
                connection_.sendAll(step.bytes.data(), step.bytes.size());
                return true;
            case Step::Kind::Collect:
                for (size_t i = 0; i < step.limit; ++i) {
                    PeerFrame frame;
                    std::string why;
                    if (!readFrame(frame, why)) {
                        // The end of the stream ends a collection; anything else is a failure.
                        if (why == kEndOfStream) return true;
                        fail("collect: " + why);
                        drain();  // so that a sender does not wait on a peer that stopped reading
                        return false;
                    }
                    std::lock_guard lock(mutex_);
                    received_.push_back(std::move(frame));
                }
                return true;
            case Step::Kind::Hold: {
                std::unique_lock lock(mutex_);
                waitUntil(
                    releasedCond_, lock, [this] { return released_; }, step.hold);
                return true;
            }
            case Step::Kind::Relay:
                return playRelay(step);
            case Step::Kind::Close:
                connection_.close();
                return true;
        }
        return false;
    }

    bool isReleased() {
        std::lock_guard lock(mutex_);
        return released_;
    }

    // One frame again as the library sent it: ":length{N}", the text, two zero bytes.
    static std::vector<uint8_t> frameBytes(const std::u16string& text) {
        std::vector<uint8_t> bytes;
        auto append = [&bytes](std::u16string_view units) {
            for (char16_t u : units) {
                bytes.push_back(static_cast<uint8_t>(u >> 8));
                bytes.push_back(static_cast<uint8_t>(u));
            }
        };
        append(u":length{" + kvz::widen(std::to_string(2 * text.size())) + u"}");
        append(text);
        bytes.push_back(0);
        bytes.push_back(0);
        return bytes;
    }

    bool playRelay(const Step& step) {
        kvz::os::Socket upstream = kvz::os::Socket::connect("127.0.0.1", step.upstream);
        HangDeadline end(step.hold);
        bool silent = false;
        bool upstreamOpen = true;
        char buffer[65536];
        while (!end.passed() && !(silent && isReleased())) {
            if (connection_.waitReadable(20)) {
                PeerFrame frame;
                std::string why;
                if (!readFrame(frame, why)) {
                    if (why == kEndOfStream) return true;
                    fail("relay: " + why);
                    return false;
                }
                {
                    std::lock_guard lock(mutex_);
                    received_.push_back(frame);
                }
                const std::vector<uint8_t> bytes = frameBytes(frame.text);
                if (upstreamOpen) upstream.sendAll(bytes.data(), bytes.size());
                if (frame.type == step.type) silent = true;
            }
            if (upstreamOpen && upstream.waitReadable(20)) {
                const size_t n = upstream.receiveSome(buffer, sizeof buffer);
                if (n == 0) {
                    if (!silent) return true;
                    upstreamOpen = false;  // the service ended its job; the library hears nothing
                } else if (!silent) {
                    connection_.sendAll(buffer, n);
                }
            }
        }
        if (!silent) fail("relay: the library never sent type " + std::to_string(step.type));
        return silent;
    }

    std::vector<Step> steps_;
    const std::chrono::milliseconds readLimit_;
    kvz::os::Socket listener_;
    kvz::os::Socket connection_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable releasedCond_;
    bool released_ = false;
    std::vector<std::string> failures_;
    std::vector<PeerFrame> received_;
    bool accepted_ = false;
};

}  // namespace kvztest
