// A message of a peer that has begun must go on arriving: every reader of the message library
// (a control frame read directly or by a dispatcher, a trace-channel frame) against a peer that
// stops half-way at each point of a frame, one that trickles, one that is slow to start and one
// that sends the frame whole (real loopback sockets, installed fake clock).
#include "framework/msg/peer-read.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/msg/message-dispatcher.h"
#include "framework/msg/request-messages.h"
#include "framework/msg/trace-connection.h"
#include "loopback.h"
#include "tests/support/fast-clock.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// The frame of a LogMessage as the peer sends it.
std::vector<uint8_t> controlFrame() {
    msgtest::Loopback l;
    LogMessage m;
    m.setText(u"half-way text");
    m.setMsgId(7);
    m.sendToSocket(l.client.fd());
    l.client.close();
    return msgtest::drain(l.server);
}

std::vector<uint8_t> traceFrame() {
    std::vector<uint8_t> f = {0xAF, 0xBE, 0xAD, 0xDE, 5, 0, 0, 0};
    for (char c : std::string("trace")) f.push_back(static_cast<uint8_t>(c));
    return f;
}

// One reader of the domain: the connected pair, and one read on the reading end; the read's
// outcome: true when a message came in whole and right.
struct Reader {
    const char* name;
    std::vector<uint8_t> frame;
    // The points of the frame where a peer may stop: bytes sent before it holds.
    std::vector<std::pair<const char*, size_t>> stops;
    std::function<int()> readingFd;
    std::function<int()> sendingFd;
    std::function<bool()> read;
};

std::unique_ptr<Reader> controlReader(bool viaDispatcher) {
    auto l = std::make_shared<msgtest::Loopback>();
    auto r = std::make_unique<Reader>();
    r->name = viaDispatcher ? "dispatcher" : "readFromSocket";
    r->frame = controlFrame();
    const size_t n = r->frame.size();
    // The header ":length{N}" ends with the unit "}".
    size_t header = 0;
    while (header + 1 < n && !(r->frame[header] == 0 && r->frame[header + 1] == '}')) header += 2;
    header += 2;
    r->stops = {{"first byte", 1},
                {"inside :length{", 9},
                {"inside the digits", 18},
                {"behind the header", header},
                {"inside the text", header + (n - header) / 2},
                {"before the terminator", n - 2},
                {"inside the terminator", n - 1}};
    r->readingFd = [l] { return l->server.fd(); };
    r->sendingFd = [l] { return l->client.fd(); };
    r->read = [l, viaDispatcher] {
        try {
            OKR_MessageBlock block(u"message");
            if (viaDispatcher) {
                OKR_MessageDispatcher d;
                if (d.receive(l->server.fd(), block) != 0) return false;
            } else {
                block.readFromSocket(l->server.fd());
            }
            return block.getText().find(u"half-way text") != std::u16string::npos;
        } catch (const std::exception&) {
            return false;
        } catch (const OKR_MessageStreamException&) {
            return false;
        }
    };
    return r;
}

std::unique_ptr<Reader> traceReader() {
    struct Pair {
        ZOLT_TraceConnection receiver;
        kvz::os::Socket sender;
    };
    auto p = std::make_shared<Pair>();
    p->sender = kvz::os::Socket::connect("127.0.0.1", static_cast<uint16_t>(p->receiver.getPort()));
    const int fd = p->receiver.accept();
    auto r = std::make_unique<Reader>();
    r->name = "trace channel";
    r->frame = traceFrame();
    r->stops = {
        {"first byte", 1}, {"inside the header", 5}, {"behind the header", 8}, {"inside the text", 10}};
    r->readingFd = [fd] { return fd; };
    r->sendingFd = [p] { return p->sender.fd(); };
    r->read = [p] {
        char buffer[1025];
        return p->receiver.receive(buffer, sizeof buffer) == 5 && std::string(buffer) == "trace";
    };
    return r;
}

std::vector<std::function<std::unique_ptr<Reader>()>> readers() {
    return {[] { return controlReader(false); }, [] { return controlReader(true); }, traceReader};
}

class PeerRead : public ::testing::Test {
  protected:
    // Starts the read on a thread of its own.
    void start(Reader& r) {
        reader_ = &r;
        done_ = false;
        result_.reset();
        thread_ = std::make_unique<kvztest::JoiningThread>([this, &r] {
            result_ = r.read();
            done_ = true;
        });
    }
    // Ends a read still running on the way out of a case.
    void finish() {
        if (thread_ && !done_) ::shutdown(reader_->readingFd(), SHUT_RDWR);
        thread_.reset();
    }
    void TearDown() override { finish(); }

    void send(const Reader& r, size_t from, size_t to) {
        kvz::os::sendAll(r.sendingFd(), r.frame.data() + from, to - from);
    }
    // Waits until the reader has taken every byte sent.
    bool taken(const Reader& r) {
        return kvztest::waitUntil([&] {
            int queued = 0;
            return ::ioctl(r.readingFd(), FIONREAD, &queued) == 0 && queued == 0;
        });
    }
    // Waits until the reader has taken every byte sent and read the clock since: its time of the
    // last byte is taken, or it has looked at the silence once more.
    bool settled(const Reader& r) {
        if (!taken(r)) return false;
        const int64_t seen = clock_.reads();
        return kvztest::waitUntil([&] { return done_.load() || clock_.reads() > seen; });
    }

    kvz::CountingClock clock_;
    kvz::ScopedClock scoped_{clock_};
    Reader* reader_ = nullptr;
    std::atomic<bool> done_{false};
    std::optional<bool> result_;
    std::unique_ptr<kvztest::JoiningThread> thread_;
};

TEST_F(PeerRead, AMessageThatStopsHalfWayFailsAfterTenMinutesWithoutAByte) {
    for (const auto& make : readers()) {
        const size_t points = make()->stops.size();
        for (size_t i = 0; i < points; ++i) {
            std::unique_ptr<Reader> r = make();
            const auto [where, sent] = r->stops[i];
            SCOPED_TRACE(std::string(r->name) + ", stopped " + where);
            start(*r);
            send(*r, 0, sent);
            ASSERT_TRUE(settled(*r));
            clock_.advance(okr_peer::kStallLimit - 1s);
            ASSERT_TRUE(settled(*r));
            EXPECT_FALSE(done_.load()) << "cut off before ten minutes";
            clock_.advance(1s);
            ASSERT_TRUE(kvztest::waitUntil([&] { return done_.load(); }));
            EXPECT_EQ(result_, false);
            finish();
        }
    }
}

TEST_F(PeerRead, APeerThatTricklesOrIsSlowToStartIsNeverCutOff) {
    for (const auto& make : readers()) {
        // A byte every 100 s for more than ten minutes.
        {
            std::unique_ptr<Reader> r = make();
            SCOPED_TRACE(std::string(r->name) + ", trickling");
            start(*r);
            const size_t trickled = r->frame.size() - 1;
            for (size_t i = 0; i < trickled; ++i) {
                send(*r, i, i + 1);
                ASSERT_TRUE(taken(*r));  // a late look at its time only makes the silence shorter
                clock_.advance(100s);
            }
            ASSERT_TRUE(settled(*r));
            EXPECT_FALSE(done_.load());
            send(*r, trickled, r->frame.size());
            ASSERT_TRUE(kvztest::waitUntil([&] { return done_.load(); }));
            EXPECT_EQ(result_, true);
            finish();
        }
        // Nothing for an hour, then the whole frame: the wait for a first byte is the caller's.
        {
            std::unique_ptr<Reader> r = make();
            SCOPED_TRACE(std::string(r->name) + ", slow to start");
            start(*r);
            clock_.advance(3600s);
            send(*r, 0, r->frame.size());
            ASSERT_TRUE(kvztest::waitUntil([&] { return done_.load(); }));
            EXPECT_EQ(result_, true);
            finish();
        }
        // Sent whole.
        {
            std::unique_ptr<Reader> r = make();
            SCOPED_TRACE(std::string(r->name) + ", whole");
            start(*r);
            send(*r, 0, r->frame.size());
            ASSERT_TRUE(kvztest::waitUntil([&] { return done_.load(); }));
            EXPECT_EQ(result_, true);
            finish();
        }
    }
}

// The framework's wait itself: a peer that closes inside a message ends the read at once, as
// before; a stalled one fails with ETIMEDOUT.
TEST_F(PeerRead, ReceiveBegunTellsAnEndedStreamFromAStalledOne) {
    msgtest::Loopback l;
    uint8_t buffer[4];
    l.client.sendAll("ab", 2);
    std::atomic<int> stalledErrno{0};
    {
        kvztest::JoiningThread t([&] {
            try {
                okr_peer::receiveBegun(l.server.fd(), buffer, 4);
            } catch (const kvz::os::SocketError& e) {
                stalledErrno = e.error();
            }
        });
        ASSERT_TRUE(kvztest::waitUntil([&] {
            clock_.advance(60s);
            return stalledErrno.load() != 0;
        }));
    }
    EXPECT_EQ(stalledErrno.load(), ETIMEDOUT);
    l.client.sendAll("c", 1);
    l.client.close();
    EXPECT_EQ(okr_peer::receiveMessage(l.server.fd(), buffer, 4), 1u);
}

}  // namespace
