/*
 * Runs the announcing thread against a local socket that plays the tool. The thread gets each
 * announcement from a factory, and the service port is put into it before it is sent; the tests
 * look at the message that arrives and at aliveInterval in the shared ServiceState. One test drops
 * the connection after the first message, the other leaves the thread nobody to connect to.
 */
#include "service/core/tools-host-thread.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/os/clock.h"
#include "platform/os/socket.h"
#include "tests/support/fast-clock.h"
#include "tests/support/wait.h"

namespace {

// An announcement with the service port and a build counter in its body.
class PortMessage : public OKR_Message {
  public:
    PortMessage() { header().setType(1021); }
    void encode() override {
        beginEncode();
        encodeFixed();
        *this << port << build;
        *this << endBlock << endBlock;
    }
    void decode() override {
        decodeFixed();
        *this >> port >> build;
        *this >> endBlock >> endBlock;
    }
    int32_t port = 0;
    int32_t build = 0;
};

class TestAnnouncement : public kestel::ToolsAnnouncement {
  public:
    // The port stays 0 until setServicePort is called, so the 3456 that the tool reads proves the
    // call came before the sending.
    explicit TestAnnouncement(int32_t build) { message_.build = build; }
    void setServicePort(int32_t port) override { message_.port = port; }
    OKR_Message& message() override { return message_; }

  private:
    PortMessage message_;
};

}  // namespace

TEST(ToolsHostThread, AnnouncesTheServicePortAndReconnectsAfterAFailure) {
    kvz::FastClock clock(0.0001);
    kvz::ScopedClock installed(clock);
    kestel::ServiceState state;
    auto tool = kvz::os::Socket::listen("127.0.0.1", 0);
    // Declared before the thread, like the clock and the state, so that it is destroyed after it:
    // the factory counts it up by reference.
    std::atomic<int> builds{0};
    kestel::ToolsHostThread thread(state, 3456, "127.0.0.1", tool.localAddress().port(),
                                   [&builds] { return std::make_unique<TestAnnouncement>(++builds); });
    {
        auto first = tool.accept();
        PortMessage m;
        m.readFromSocket(first.fd());
        EXPECT_EQ(m.header().getType(), 1021);
        EXPECT_EQ(m.port, 3456);
        EXPECT_EQ(m.build, 1);
        EXPECT_EQ(state.aliveInterval.load(), 120);
    }  // the tool goes away: a later send fails
    auto second = tool.accept();
    PortMessage m;
    m.readFromSocket(second.fd());
    EXPECT_EQ(m.port, 3456);
    EXPECT_GE(m.build, 2);  // a new connection builds a new announcement
    EXPECT_EQ(state.aliveInterval.load(), 300);
    EXPECT_GE(thread.connects(), 2);
}

TEST(ToolsHostThread, UnreachableToolsHostSetsTheRetryInterval) {
    kvz::FastClock clock;
    kvz::ScopedClock installed(clock);
    kestel::ServiceState state;
    uint16_t closedPort;
    {
        // Port 0 lets the system pick a free port. The listener closes at the end of the block,
        // which leaves a port number with no one listening on it.
        auto probe = kvz::os::Socket::listen("127.0.0.1", 0);
        closedPort = probe.localAddress().port();
    }
    {
        kestel::ToolsHostThread thread(state, 3456, "127.0.0.1", closedPort,
                                       [] { return std::make_unique<TestAnnouncement>(1); });
        kvztest::waitUntil([&] { return state.aliveInterval.load() == 300; });
        EXPECT_EQ(thread.sent(), 0);
    }
    EXPECT_EQ(state.aliveInterval.load(), 300);
}
