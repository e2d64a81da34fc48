// Test support: a relay on 127.0.0.1 between a client and a real service that knows the control
// frames (":length{N}" + N bytes + two zero bytes) and treats one frame of one direction in a
// chosen way: sent whole, stopped half-way (its first half passes, then nothing more goes that
// way while the connection stays open), or trickled a byte at a time. Everything else passes as
// it comes. One connection; its own threads; close() (or the destructor) ends both sides.
// Header only; namespace kvztest.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/socket.h"
#include "tests/support/wait.h"

namespace kvztest {

class StallRelay {
  public:
    enum class Direction { ToService, ToClient };
    enum class Way { Whole, HalfWay, Trickle };
    struct Rule {
        Direction direction = Direction::ToClient;
        size_t frame = 0;  // the frame of that direction, counted from 0
        Way way = Way::Whole;
        std::chrono::milliseconds trickleStep{5};  // between two bytes of a trickled frame
    };

    StallRelay(uint16_t upstream, Rule rule)
        : upstream_(upstream), rule_(rule), listener_(kvz::os::Socket::listen("127.0.0.1", 0)) {
        accepter_ = std::thread([this] { serve(); });
    }
    ~StallRelay() {
        close();
        if (accepter_.joinable()) accepter_.join();
    }
    StallRelay(const StallRelay&) = delete;
    StallRelay& operator=(const StallRelay&) = delete;

    uint16_t port() const { return listener_.localAddress().port(); }
    // The rule's frame has reached its half and the relay holds that direction.
    bool holding() const { return holding_.load(); }
    // Frames passed whole so far in a direction.
    size_t framesPassed(Direction d) const { return passed_[d == Direction::ToService ? 0 : 1].load(); }
    // Ends both connections (the peers read the end of the stream).
    void close() {
        stop_ = true;
        std::lock_guard lock(mutex_);
        if (client_.valid()) ::shutdown(client_.fd(), SHUT_RDWR);
        if (service_.valid()) ::shutdown(service_.fd(), SHUT_RDWR);
    }

  private:
    // Frame positions of one direction's byte stream.
    struct Parser {
        size_t index = 0;   // the frame the next byte belongs to
        size_t offset = 0;  // that byte's offset in its frame
        size_t total = 0;   // the frame's byte count once its header is in; 0 before
        uint64_t length = 0;
        bool highByte = true;
        char16_t unit = 0;
        // Moves past one byte; true when it ended its frame.
        bool step(uint8_t byte) {
            if (total == 0) {
                if (highByte) {
                    unit = static_cast<char16_t>(byte << 8);
                } else {
                    unit = static_cast<char16_t>(unit | byte);
                    if (unit >= u'0' && unit <= u'9') length = length * 10 + (unit - u'0');
                    if (unit == u'}') total = offset + 1 + length + 2;
                }
                highByte = !highByte;
            }
            ++offset;
            if (total != 0 && offset == total) {
                ++index;
                offset = 0;
                total = 0;
                length = 0;
                highByte = true;
                return true;
            }
            return false;
        }
    };

    void serve() {
        while (!stop_) {
            if (!listener_.waitReadable(50)) continue;
            try {
                kvz::os::Socket c = listener_.accept();
                kvz::os::Socket s = kvz::os::Socket::connect("127.0.0.1", upstream_);
                {
                    std::lock_guard lock(mutex_);
                    client_ = std::move(c);
                    service_ = std::move(s);
                }
            } catch (const kvz::os::SocketError&) {
                return;
            }
            std::thread up([this] { pump(client_.fd(), service_.fd(), Direction::ToService); });
            pump(service_.fd(), client_.fd(), Direction::ToClient);
            up.join();
            return;
        }
    }

    void pump(int from, int to, Direction d) {
        Parser parser;
        const bool ruled = d == rule_.direction;
        bool held = false;
        uint8_t buffer[4096];
        try {
            while (!stop_) {
                if (!kvz::os::waitReadable(from, 50)) continue;
                const size_t n = kvz::os::receiveSome(from, buffer, sizeof buffer);
                if (n == 0) break;
                std::vector<uint8_t> out;
                for (size_t i = 0; i < n; ++i) {
                    const bool inRuled = ruled && parser.index == rule_.frame;
                    const size_t offset = parser.offset;
                    const size_t total = parser.total;
                    if (parser.step(buffer[i])) ++passed_[d == Direction::ToService ? 0 : 1];
                    if (held) continue;
                    if (inRuled && rule_.way == Way::HalfWay && total != 0 && offset >= total / 2) {
                        held = true;
                        holding_ = true;
                        continue;
                    }
                    if (inRuled && rule_.way == Way::Trickle) {
                        if (!out.empty()) kvz::os::sendAll(to, out.data(), out.size());
                        out.clear();
                        kvz::os::sendAll(to, &buffer[i], 1);
                        std::this_thread::sleep_for(rule_.trickleStep);  // the pace of a slow peer
                        continue;
                    }
                    out.push_back(buffer[i]);
                }
                if (!out.empty()) kvz::os::sendAll(to, out.data(), out.size());
            }
        } catch (const kvz::os::SocketError&) {
        }
        // The other side learns that this one ended, unless the direction is held open.
        if (!held) ::shutdown(to, SHUT_WR);
    }

    const uint16_t upstream_;
    const Rule rule_;
    kvz::os::Socket listener_;
    std::mutex mutex_;
    kvz::os::Socket client_;
    kvz::os::Socket service_;
    std::thread accepter_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> holding_{false};
    std::atomic<size_t> passed_[2]{};
};

}  // namespace kvztest
