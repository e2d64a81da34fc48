// A write to a peer must go on leaving: every writer of the message library (a control frame, so
// every answer of every dispatcher's handler and every request of a run; a trace-channel text)
// against a peer that stops reading half-way, and one that reads it all (real loopback sockets,
// installed fake clock).
#include "framework/msg/peer-write.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/msg/message-stream-exception.h"
#include "framework/msg/peer-read.h"
#include "framework/msg/request-messages.h"
#include "framework/msg/trace-connection.h"
#include "loopback.h"
#include "tests/support/fast-clock.h"
#include "tests/support/stall-watch.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// More than the writer's send buffer (at most 4 MiB) and a small receive buffer hold.
constexpr size_t kBig = 8u << 20;

// A listener whose connections get a small receive buffer when `small` (set before the
// connection, so the window is small from its start).
kvz::os::Socket listener(bool small) {
    kvz::os::Socket l = kvz::os::Socket::listen("127.0.0.1", 0);
    const int size = 4096;
    if (small) ::setsockopt(l.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return l;
}

// One writer of the domain: a connected pair and one write of a message larger than the buffers;
// the write's outcome: true when it went out whole.
struct Writer {
    const char* name;
    std::function<int()> readingFd;
    std::function<bool()> write;
    std::shared_ptr<void> keep;
};

Writer controlWriter(bool small) {
    struct Pair {
        kvz::os::Socket listener, client, server;
    };
    auto p = std::make_shared<Pair>();
    p->listener = listener(small);
    p->client = kvz::os::Socket::connect("127.0.0.1", p->listener.localAddress().port());
    p->server = p->listener.accept();
    return {"control frame", [p] { return p->server.fd(); },
            [p] {
                LogMessage m;
                m.setText(std::u16string(kBig / 2, u'x'));
                try {
                    m.sendToSocket(p->client.fd());
                    return true;
                } catch (const OKR_MessageStreamException&) {
                    return false;
                }
            },
            p};
}

// The library's sender of the trace channel against a receiving end of our own.
Writer traceWriter(bool small) {
    struct Pair {
        kvz::os::Socket listener, server;
        std::unique_ptr<ZOLT_TraceConnection> sender;
    };
    auto p = std::make_shared<Pair>();
    p->listener = listener(small);
    p->sender = std::make_unique<ZOLT_TraceConnection>(p->listener.localAddress().port());
    p->server = p->listener.accept();
    return {"trace channel", [p] { return p->server.fd(); },
            [p] {
                const std::string text(kBig, 't');
                return p->sender->send(text) > 0 && p->sender->isOk();
            },
            p};
}

std::vector<std::function<Writer(bool)>> writers() {
    return {controlWriter, traceWriter};
}

class PeerWrite : public ::testing::Test {
  protected:
    // Reads `count` bytes of what the writer sends.
    static size_t read(int fd, size_t count) {
        std::vector<uint8_t> buffer(65536);
        size_t got = 0;
        while (got < count) {
            const size_t n = kvz::os::receiveSome(fd, buffer.data(), std::min(buffer.size(), count - got));
            if (n == 0) break;
            got += n;
        }
        return got;
    }

    kvz::CountingClock clock_;
    kvz::ScopedClock scoped_{clock_};
    kvztest::StallWatch<bool> write_{clock_};
};

TEST_F(PeerWrite, APeerThatStopsReadingHalfWayIsLostAfterTenMinutesWithoutAByte) {
    for (const auto& make : writers()) {
        Writer w = make(true);
        SCOPED_TRACE(w.name);
        write_.start(w.write);
        ASSERT_EQ(read(w.readingFd(), 8192), 8192u);  // then it reads no more
        // The kernel may still take a few bytes of it now and then (window probes), each of which
        // starts the ten minutes again: the clock goes on in steps of ten seconds.
        write_.expectEndsAfter(okr_peer::kStallLimit, 10s);
        EXPECT_EQ(write_.result(), false);
        write_.join();
    }
}

TEST_F(PeerWrite, APeerThatReadsItAllGetsItAll) {
    for (const auto& make : writers()) {
        Writer w = make(false);
        SCOPED_TRACE(w.name);
        write_.start(w.write);
        std::atomic<size_t> got{0};
        {
            kvztest::JoiningThread reader([&] {
                std::vector<uint8_t> buffer(65536);
                while (!write_.done() || kvz::os::waitReadable(w.readingFd(), 0)) {
                    if (!kvz::os::waitReadable(w.readingFd(), 20)) continue;
                    const size_t n = kvz::os::receiveSome(w.readingFd(), buffer.data(), buffer.size());
                    if (n == 0) break;
                    got += n;
                }
            });
            ASSERT_TRUE(kvztest::waitUntil([&] { return write_.done(); }));
        }
        EXPECT_EQ(write_.result(), true);
        EXPECT_GE(got.load(), kBig);
        write_.join();
    }
}

// The rule itself on a socket whose peer is gone: the send's own error, at once.
TEST_F(PeerWrite, APeerThatIsGoneFailsAtOnce) {
    msgtest::Loopback l;
    l.server.close();
    const std::string bytes(kBig, 'g');
    int error = 0;
    try {
        okr_peer::sendAll(l.client.fd(), bytes.data(), bytes.size());
    } catch (const kvz::os::SocketError& e) {
        error = e.error();
    }
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
}

}  // namespace
