// Test support: a scripted library peer on the job connection. It speaks the control
// messages over a loopback socket: sends a message, reads one frame (expecting a type)
// or every frame until the line goes quiet or closes. Every read is bounded in time.
// Header only; one thread uses a peer.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/msg/message-parts.h"
#include "framework/msg/message.h"
#include "framework/msg/request-messages.h"
#include "framework/text/wide.h"
#include "platform/os/socket.h"

namespace kvztest {

class LibraryPeer {
  public:
    // One received message: its type and its whole text.
    struct Frame {
        int32_t type = -1;
        std::u16string text;
    };

    explicit LibraryPeer(kvz::os::Socket socket) : socket_(std::move(socket)) {}

    // A connected pair on 127.0.0.1: the peer and the service's end of the connection.
    static std::pair<LibraryPeer, kvz::os::Socket> loopbackPair() {
        kvz::os::Socket listener = kvz::os::Socket::listen("127.0.0.1", 0);
        kvz::os::Socket client = kvz::os::Socket::connect("127.0.0.1", listener.localAddress().port());
        kvz::os::Socket server = listener.accept();
        return {LibraryPeer(std::move(client)), std::move(server)};
    }
    // Connects to a service listening on the port of 127.0.0.1.
    static LibraryPeer connect(uint16_t port) {
        return LibraryPeer(kvz::os::Socket::connect("127.0.0.1", port));
    }

    void send(OKR_Message& message) { message.sendToSocket(socket_.fd()); }
    void close() { socket_.close(); }
    bool closedByService() const { return ended_; }

    // The next frame; none when the service closed the connection or nothing came in time.
    std::optional<Frame> next(int timeoutMs = 5000) {
        if (ended_ || !socket_.valid()) return std::nullopt;
        if (!socket_.waitReadable(timeoutMs)) return std::nullopt;
        OKR_MessageBlock block(u"message");
        try {
            block.readFromSocket(socket_.fd());
        } catch (const OKR_MessageStreamException&) {
            ended_ = true;
            return std::nullopt;
        }
        Frame frame;
        frame.text = block.getText();
        OKR_MessageVersion version;
        OKR_MessageHeader header;
        block >> version >> header;
        frame.type = header.getType();
        return frame;
    }

    // Every frame until none comes for quietMs or the service closes.
    std::vector<Frame> all(int quietMs = 300) {
        std::vector<Frame> frames;
        while (auto frame = next(quietMs)) frames.push_back(std::move(*frame));
        return frames;
    }

    // Waits until the service closes the connection, dropping what still comes.
    bool waitClosed(int timeoutMs = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!ended_ && std::chrono::steady_clock::now() < end) {
            if (!next(50) && !ended_) continue;
        }
        return ended_;
    }

    // A frame decoded as message class M.
    template <class M>
    static M decode(const Frame& frame) {
        if (frame.type != M::kType) {
            throw std::runtime_error("expected message type " + std::to_string(M::kType) + ", got " +
                                     std::to_string(frame.type));
        }
        OKR_MessageBlock block(u"message");
        block.setReceivedText(frame.text);
        M message;
        block.decodeMessage(message);
        return message;
    }

    // The next frame, which must be an M.
    template <class M>
    M expect(int timeoutMs = 5000) {
        std::optional<Frame> frame = next(timeoutMs);
        if (!frame) {
            throw std::runtime_error("expected message type " + std::to_string(M::kType) +
                                     (ended_ ? ", the service closed" : ", nothing came"));
        }
        return decode<M>(*frame);
    }

  private:
    kvz::os::Socket socket_;
    bool ended_ = false;
};

// A frame as one line of text: "log <number> <text>", "errorp <code> <text>", "stop <code>",
// "restore-end <text>" or "type <n>", line feeds of texts written as "\n".
inline std::string describeFrame(const LibraryPeer::Frame& frame) {
    auto escaped = [](const std::u16string& text) {
        std::string out;
        for (char c : kvz::narrow(text)) out += c == '\n' ? std::string("\\n") : std::string(1, c);
        return out;
    };
    switch (frame.type) {
        case LogMessage::kType: {
            const LogMessage m = LibraryPeer::decode<LogMessage>(frame);
            return "log " + std::to_string(m.getMsgId()) + " " + escaped(m.getText());
        }
        case ErrorPMessage::kType: {
            const ErrorPMessage m = LibraryPeer::decode<ErrorPMessage>(frame);
            return "errorp " + std::to_string(m.getCode()) + " " + escaped(m.getText());
        }
        case StopMessage::kType:
            return "stop " + std::to_string(LibraryPeer::decode<StopMessage>(frame).getCode());
        case RestoreEndMessage::kType:
            return "restore-end " + escaped(LibraryPeer::decode<RestoreEndMessage>(frame).getText());
        default:
            return "type " + std::to_string(frame.type);
    }
}

inline std::vector<std::string> describeFrames(const std::vector<LibraryPeer::Frame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(describeFrame(f));
    return out;
}

}  // namespace kvztest
