// Test support: a performance-record receiver on 127.0.0.1 that records every byte of
// every connection it accepts, in order of acceptance. Its own thread serves the
// connections; the accessors may be called from any thread. Header only.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/socket.h"
#include "tests/support/wait.h"

namespace kvztest {

class NorvistaRecorder {
  public:
    NorvistaRecorder() : listener_(kvz::os::Socket::listen("127.0.0.1", 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~NorvistaRecorder() {
        stop_ = true;
        thread_.join();
    }
    NorvistaRecorder(const NorvistaRecorder&) = delete;
    NorvistaRecorder& operator=(const NorvistaRecorder&) = delete;

    uint16_t port() const { return listener_.localAddress().port(); }

    size_t connections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_.size();
    }
    // What connection i has delivered so far; empty when there is none.
    std::string received(size_t i = 0) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return i < records_.size() ? records_[i].bytes : std::string();
    }
    // Waits until connection i has been ended by its sender.
    bool waitClosed(size_t i = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        return waitUntil(changed_, lock, [&] { return i < records_.size() && records_[i].ended; });
    }
    // Waits until connection i has delivered at least `bytes` bytes.
    bool waitFor(size_t i, size_t bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        return waitUntil(changed_, lock,
                         [&] { return i < records_.size() && records_[i].bytes.size() >= bytes; });
    }
    // Waits until connection i has delivered `text` somewhere in its bytes.
    bool waitForText(size_t i, const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex_);
        return waitUntil(changed_, lock, [&] {
            return i < records_.size() && records_[i].bytes.find(text) != std::string::npos;
        });
    }
    // Waits until the recorder has read everything that has reached connection i so far (it is
    // ended, or nothing of it waits unread): what a sender sent before this call is in received(i).
    bool waitDrained(size_t i = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        return waitUntil(changed_, lock, [&] {
            if (i >= records_.size()) return false;
            if (!records_[i].socket.valid()) return true;
            int unread = 0;
            return ::ioctl(records_[i].socket.fd(), FIONREAD, &unread) == 0 && unread == 0;
        });
    }
    // Waits until i connections have been accepted.
    bool waitConnections(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return waitUntil(changed_, lock, [&] { return records_.size() >= count; });
    }
    // Drops every open connection at once (a reset, so the sender's next write fails) and
    // accepts no more.
    void resetAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Record& r : records_) {
            if (!r.socket.valid()) continue;
            linger hard{1, 0};
            ::setsockopt(r.socket.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            r.socket.close();
            r.ended = true;
        }
        listener_.close();
        changed_.notify_all();
    }

  private:
    struct Record {
        kvz::os::Socket socket;
        std::string bytes;
        bool ended = false;
    };

    void serve() {
        while (!stop_) {
            std::vector<pollfd> fds;
            std::vector<size_t> owners;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (listener_.valid()) fds.push_back({listener_.fd(), POLLIN, 0}), owners.push_back(SIZE_MAX);
                for (size_t i = 0; i < records_.size(); ++i) {
                    if (records_[i].socket.valid())
                        fds.push_back({records_[i].socket.fd(), POLLIN, 0}), owners.push_back(i);
                }
            }
            if (fds.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t k = 0; k < fds.size(); ++k) {
                if (fds[k].revents == 0) continue;
                if (owners[k] == SIZE_MAX) {
                    if (!listener_.valid()) continue;
                    Record r;
                    r.socket = listener_.accept();
                    records_.push_back(std::move(r));
                } else {
                    Record& r = records_[owners[k]];
                    if (!r.socket.valid()) continue;
                    char buffer[4096];
                    size_t n = 0;
                    try {
                        n = r.socket.receiveSome(buffer, sizeof buffer);
                    } catch (const kvz::os::SocketError&) {
                        n = 0;
                    }
                    if (n == 0) {
                        r.socket.close();
                        r.ended = true;
                    } else {
                        r.bytes.append(buffer, n);
                    }
                }
            }
            changed_.notify_all();
        }
    }

    kvz::os::Socket listener_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Record> records_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kvztest
