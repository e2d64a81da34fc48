// Test support: a scripted configuration tool over loopback.
//
// ToolPeer listens on 127.0.0.1 for the service's host announcements (its tools port) and keeps
// every frame that arrives there, per connection. ToolConnection is one request connection to the
// service's port: it sends a request, reads the answers one frame at a time (checking the type),
// and tells whether the service ended the connection (KestelProcess::start(toolsPort) runs the real
// service announcing to a ToolPeer). Every wait is bounded. Header only; namespace kvztest.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/msg/message-parts.h"
#include "framework/msg/message.h"
#include "framework/text/wide.h"
#include "platform/os/process.h"
#include "platform/os/socket.h"
#include "service/handlers/config-tool-messages.h"
#include "tests/support/kestel-process.h"
#include "tests/support/wait.h"

namespace kvztest {

// One frame the tool read: the header's type and the message's whole text.
struct ToolFrame {
    int32_t type = -1;
    std::u16string text;

    template <class M>
    M as() const {
        M message;
        message.setReceivedText(text);
        message.decode();
        return message;
    }
};

// Reads one frame from fd within timeoutMs; none at the end of the stream, on a broken frame or
// when nothing arrives in time.
inline std::optional<ToolFrame> readToolFrame(int fd, int timeoutMs) {
    if (!kvz::os::waitReadable(fd, timeoutMs)) return std::nullopt;
    char first = 0;
    if (::recv(fd, &first, 1, MSG_PEEK) <= 0) return std::nullopt;
    try {
        OKR_MessageBlock block(u"message");
        block.readFromSocket(fd);
        if (block.getLastError() != 0) return std::nullopt;
        OKR_MessageVersion version;
        OKR_MessageHeader header;
        block >> version >> header;
        return ToolFrame{header.getType(), block.getText()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

class ToolConnection {
  public:
    // The limit of a read: the hang guard, stretched with the machine's load (wait.h).
    static int readLimitMs() { return hangGuardMs(); }

    explicit ToolConnection(uint16_t servicePort, const std::string& host = "127.0.0.1")
        : socket_(kvz::os::Socket::connect(host, servicePort)) {
        const timeval limit{readLimitMs() / 1000, 0};
        ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    int fd() const { return socket_.fd(); }
    void send(OKR_Message& request) { request.sendToSocket(socket_.fd()); }

    // The next frame; throws when none arrives.
    ToolFrame read() {
        auto frame = readToolFrame(socket_.fd(), readLimitMs());
        if (!frame) throw std::runtime_error("configuration tool: no answer from the service");
        return *frame;
    }
    // The next frame as answer class A; throws when it is of another type.
    template <class A>
    A receive() {
        const ToolFrame frame = read();
        if (frame.type != A::kType)
            throw std::runtime_error("configuration tool: answer of type " + std::to_string(frame.type) +
                                     ", expected " + std::to_string(A::kType));
        return frame.as<A>();
    }
    // Sends the request and reads its one answer.
    template <class A>
    A ask(OKR_Message& request) {
        send(request);
        return receive<A>();
    }
    // True when the service ends the connection without sending anything more.
    bool endedByService(int timeoutMs = readLimitMs()) {
        if (!kvz::os::waitReadable(socket_.fd(), timeoutMs)) return false;
        char byte = 0;
        const ssize_t n = ::recv(socket_.fd(), &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

  private:
    kvz::os::Socket socket_;
};

class ToolPeer {
  public:
    ToolPeer() : listener_(kvz::os::Socket::listen("127.0.0.1", 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ToolPeer() {
        stop_ = true;
        thread_.join();
    }
    ToolPeer(const ToolPeer&) = delete;
    ToolPeer& operator=(const ToolPeer&) = delete;

    uint16_t toolsPort() const { return listener_.localAddress().port(); }

    size_t connections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_.size();
    }
    // The frames of every announcement connection, in order of arrival.
    std::vector<ToolFrame> announcements() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    bool waitConnections(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return waitUntil(changed_, lock, [&] { return connections_.size() >= count; });
    }
    bool waitAnnouncements(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return waitUntil(changed_, lock, [&] { return frames_.size() >= count; });
    }

    // Waits until the service has ended every announcement connection (all their frames read).
    bool waitAllEnded() {
        std::unique_lock<std::mutex> lock(mutex_);
        return waitUntil(changed_, lock, [&] {
            for (const auto& c : connections_)
                if (c.valid()) return false;
            return true;
        });
    }

  private:
    void serve() {
        while (!stop_) {
            if (listener_.waitReadable(20)) {
                kvz::os::Socket s = listener_.accept();
                std::lock_guard<std::mutex> lock(mutex_);
                connections_.push_back(std::move(s));
                changed_.notify_all();
            }
            std::vector<int> open;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const auto& c : connections_)
                    if (c.valid()) open.push_back(c.fd());
            }
            for (int fd : open) {
                // Everything that waits on the connection, so that a fast sender is not left behind.
                for (bool ended = false; !ended && kvz::os::waitReadable(fd, 0);) {
                    auto frame = readToolFrame(fd, hangGuardMs());
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (frame) {
                        frames_.push_back(std::move(*frame));
                    } else {
                        ended = true;
                        for (auto& c : connections_)
                            if (c.fd() == fd) c.close();
                    }
                    changed_.notify_all();
                }
            }
        }
    }

    kvz::os::Socket listener_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<kvz::os::Socket> connections_;
    std::vector<ToolFrame> frames_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kvztest
