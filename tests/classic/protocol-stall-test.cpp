// The parent-agent connection under the read and write rules (framework/msg/peer-read.h,
// peer-write.h): a peer that stops half-way inside a message, or stops taking the bytes sent, is a
// lost connection after ten minutes without a byte, never before; the wait for a message's first
// byte has no bound (real loopback sockets, installed fake clock).
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classic/protocol/protocol.h"
#include "framework/msg/peer-read.h"
#include "platform/os/socket.h"
#include "tests/support/fast-clock.h"
#include "tests/support/stall-watch.h"
#include "tests/support/wait.h"

namespace {

namespace proto = kvz::classic::proto;
using namespace std::chrono_literals;

struct Link {
    Link() {
        kvz::os::Socket listener = kvz::os::Socket::listen("127.0.0.1", 0);
        a = kvz::os::Socket::connect("127.0.0.1", listener.localAddress().port());
        b = listener.accept();
    }
    kvz::os::Socket a, b;
};

// An agent's ok message as it goes on the wire: header and body.
std::vector<uint8_t> okMessage() {
    const std::vector<uint8_t> body = proto::encode(proto::OkMsg{proto::kJobBackup});
    const auto head =
        proto::encodeHeader({proto::kMagic, proto::kOkMsg, 1, static_cast<int32_t>(body.size())});
    std::vector<uint8_t> all(head.size() + body.size());
    std::copy(body.begin(), body.end(), std::copy(head.begin(), head.end(), all.begin()));
    return all;
}

class ProtocolStall : public ::testing::Test {
  protected:
    kvz::CountingClock clock_;
    kvz::ScopedClock scoped_{clock_};
    kvztest::StallWatch<int> call_{clock_};
};

// The reading side, parent and agent alike (receive_message): stopped at each point of a message.
TEST_F(ProtocolStall, AMessageThatStopsHalfWayIsALostAgent) {
    const std::vector<uint8_t> whole = okMessage();
    const struct {
        const char* where;
        size_t sent;
    } stops[] = {{"after the first byte", 1},
                 {"inside the header", 10},
                 {"behind the header", proto::kHeaderSize},
                 {"inside the body", proto::kHeaderSize + 3}};
    for (const auto& s : stops) {
        SCOPED_TRACE(s.where);
        Link link;
        call_.start([&link] { return proto::receive_message(link.b.fd()).kind; });
        link.a.sendAll(whole.data(), s.sent);
        call_.expectEndsAfter(okr_peer::kStallLimit);
        EXPECT_EQ(call_.result(), 0) << "the peer is gone";
        // Shut down: a later read ends at once, and the peer sees the end of the stream.
        char byte;
        EXPECT_EQ(proto::read_sock(link.b.fd(), 1, &byte), 0);
        EXPECT_EQ(link.a.receiveSome(&byte, 1), 0u);
        call_.join();
    }
}

TEST_F(ProtocolStall, AnAgentSlowToStartOrTricklingIsNeverCutOff) {
    const std::vector<uint8_t> whole = okMessage();
    {
        SCOPED_TRACE("an hour before the first byte");
        Link link;
        call_.start([&link] { return proto::receive_message(link.b.fd()).kind; });
        clock_.advance(3600s);
        link.a.sendAll(whole.data(), whole.size());
        ASSERT_TRUE(kvztest::waitUntil([&] { return call_.done(); }));
        EXPECT_EQ(call_.result(), 1);
        call_.join();
    }
    {
        SCOPED_TRACE("a byte every 100 s");
        Link link;
        call_.start([&link] { return proto::receive_message(link.b.fd()).kind; });
        for (size_t i = 0; i < whole.size(); ++i) {
            link.a.sendAll(&whole[i], 1);
            ASSERT_TRUE(kvztest::waitUntil([&] {
                int queued = 0;
                return ::ioctl(link.b.fd(), FIONREAD, &queued) == 0 && queued == 0;
            }));
            if (i + 1 < whole.size()) clock_.advance(100s);
        }
        ASSERT_TRUE(kvztest::waitUntil([&] { return call_.done(); }));
        EXPECT_EQ(call_.result(), 1);
        call_.join();
    }
}

// The writing side (write_sock, under every request of the parent and every message of an agent):
// a peer that stops reading.
TEST_F(ProtocolStall, APeerThatStopsReadingIsLostAfterTenMinutes) {
    Link link;
    const int small = 4096;
    ::setsockopt(link.a.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(link.b.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::vector<uint8_t> big(4u << 20, 'w');
    call_.start([&] { return proto::write_sock(link.a.fd(), big.size(), big.data()); });
    std::vector<uint8_t> buffer(64 * 1024);
    size_t got = 0;
    while (got < buffer.size()) got += link.b.receiveSome(buffer.data(), buffer.size() - got);
    // The kernel may still take a few bytes now and then (window probes): steps of ten seconds.
    call_.expectEndsAfter(okr_peer::kStallLimit, 10s);
    EXPECT_EQ(call_.result(), -1);
    // Shut down: the reader sees the end of the stream behind what had gone out.
    bool ended = false;
    while (!ended && link.b.waitReadable(kvztest::hangGuardMs()))
        ended = link.b.receiveSome(buffer.data(), buffer.size()) == 0;
    EXPECT_TRUE(ended);
    call_.join();
}

}  // namespace
