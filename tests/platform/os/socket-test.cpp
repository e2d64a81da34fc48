/*
 * Drives TCP sockets over loopback within one process: connecting, moving data, time-outs, errors
 * and descriptor ownership. Most transfer tests start from connectedPair(), which yields a
 * listener, a client and the accepted server end. Listeners ask for port 0 and the port the kernel
 * chose is read back, so tests do not collide on fixed numbers. The address tests at the end need
 * no connection and build their addresses from text.
 */
#include "platform/os/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using kvz::os::Socket;
using kvz::os::SocketAddress;
using kvz::os::SocketError;

struct Pair {
    Socket listener, client, server;
    SocketAddress peer;
};

// One thread is enough: the kernel completes the connection in the listener's queue, so connect
// returns before accept is called.
Pair connectedPair() {
    Pair p;
    p.listener = Socket::listen("127.0.0.1", 0);
    p.client = Socket::connect("127.0.0.1", p.listener.localAddress().port());
    p.server = p.listener.accept(&p.peer);
    return p;
}

bool closeOnExec(const Socket& s) {
    return (fcntl(s.fd(), F_GETFD) & FD_CLOEXEC) != 0;
}

SocketAddress parse(const char* text) {
    sockaddr_in in{};
    sockaddr_in6 in6{};
    if (inet_pton(AF_INET, text, &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        return SocketAddress(reinterpret_cast<sockaddr*>(&in), sizeof in);
    }
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
    in6.sin6_family = AF_INET6;
    return SocketAddress(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
}

TEST(Socket, ListensOnAnEphemeralLoopbackPortAndAcceptsWithThePeerAddress) {
    Pair p = connectedPair();
    SocketAddress local = p.listener.localAddress();
    EXPECT_NE(local.port(), 0);
    EXPECT_EQ(local.host(), "127.0.0.1");
    EXPECT_TRUE(p.peer.isLoopback());
    EXPECT_EQ(p.peer.port(), p.client.localAddress().port());
    EXPECT_TRUE(p.server.peerAddress().sameHost(p.peer));
    EXPECT_TRUE(closeOnExec(p.listener));
    EXPECT_TRUE(closeOnExec(p.client));
    EXPECT_TRUE(closeOnExec(p.server));
}

TEST(Socket, ConnectsByHostNameAndListensOnAGivenPort) {
    Socket first = Socket::listen("127.0.0.1", 0);
    uint16_t port = first.localAddress().port();
    // Frees the number, so the next listen can ask for a port that was available a moment ago.
    first.close();
    Socket listener = Socket::listen("127.0.0.1", port);
    EXPECT_EQ(listener.localAddress().port(), port);
    // "localhost" may resolve to ::1 first; the connector goes on to 127.0.0.1.
    Socket client = Socket::connect("localhost", port);
    Socket server = listener.accept();
    EXPECT_TRUE(server.valid());
}

TEST(Socket, AWildcardListenerTakesLoopbackPeers) {
    Socket listener = Socket::listen("", 0);
    Socket client = Socket::connect("127.0.0.1", listener.localAddress().port());
    SocketAddress peer;
    Socket server = listener.accept(&peer);
    EXPECT_TRUE(peer.isLoopback());
    EXPECT_TRUE(peer.isLocalMachine());
}

TEST(Socket, SendAllAndReceiveAllMoveLargeBuffersWhole) {
    Pair p = connectedPair();
    std::vector<unsigned char> data(3 * 1024 * 1024);
    // i * 7 alone repeats after 256 bytes; the i / 251 term shifts the pattern. Byte 0 is 0, byte
    // 256 is 1792 + 1, which is 1 modulo 256, so displaced data shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 251);
    // Sending needs its own thread: three megabytes can exceed what the socket buffers hold, and
    // sendAll would then block with nobody reading.
    std::thread sender([&] { p.client.sendAll(data.data(), data.size()); });
    std::vector<unsigned char> got(data.size());
    EXPECT_EQ(p.server.receiveAll(got.data(), got.size()), data.size());
    sender.join();
    EXPECT_EQ(got, data);
}

TEST(Socket, EndOfStreamShowsAsShortOrEmptyReceive) {
    Pair p = connectedPair();
    p.client.sendAll("abc", 3);
    // Without the end of stream receiveAll would go on waiting for the other 5 of the 8 bytes. The
    // zeroed buffer terminates the text.
    p.client.shutdownWrite();
    char buffer[8] = {};
    EXPECT_EQ(p.server.receiveAll(buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(p.server.receiveSome(buffer, sizeof buffer), 0u);
}

TEST(Socket, WaitReadableHonoursTheTimeOutAndSeesDataAndClose) {
    Pair p = connectedPair();
    // 0 asks without waiting, 10 waits that many milliseconds, and -1 waits without limit.
    EXPECT_FALSE(p.server.waitReadable(0));
    EXPECT_FALSE(p.server.waitReadable(10));
    p.client.sendAll("x", 1);
    EXPECT_TRUE(p.server.waitReadable(-1));
    char c;
    EXPECT_EQ(p.server.receiveSome(&c, 1), 1u);
    p.client.close();
    // A closed peer counts as readable; the read that follows tells it from data by returning 0.
    EXPECT_TRUE(p.server.waitReadable(-1));
    EXPECT_EQ(p.server.receiveSome(&c, 1), 0u);
}

TEST(Socket, SendingToAClosedPeerThrowsInsteadOfRaisingSigpipe) {
    Pair p = connectedPair();
    p.server.close();
    std::vector<char> chunk(64 * 1024, 'z');
    bool thrown = false;
    // The first sends may succeed, because the reset from the closed end arrives later. Up to 200
    // chunks, 12.5 MiB, give it time to show. An unsuppressed SIGPIPE would end the whole test
    // program.
    for (int i = 0; i < 200 && !thrown; ++i) {
        try {
            p.client.sendAll(chunk.data(), chunk.size());
        } catch (const SocketError& e) {
            thrown = true;
            EXPECT_TRUE(e.error() == EPIPE || e.error() == ECONNRESET) << e.what();
        }
    }
    EXPECT_TRUE(thrown);
}

TEST(Socket, FailuresCarryTheirErrno) {
    Socket listener = Socket::listen("127.0.0.1", 0);
    uint16_t port = listener.localAddress().port();
    // Leaves a port number on which nobody listens, so the connect is refused.
    listener.close();
    try {
        Socket::connect("127.0.0.1", port);
        FAIL() << "connect to a closed port succeeded";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.error(), ECONNREFUSED);
        EXPECT_NE(std::string(e.what()).find("connect 127.0.0.1:"), std::string::npos);
    }
    EXPECT_THROW(Socket::listen("198.51.100.1", 0), SocketError);  // not an address of this machine
    EXPECT_THROW(kvz::os::waitReadable(-1, 0), SocketError);
}

TEST(Socket, IsSocketTellsSocketsFromOtherDescriptors) {
    Pair p = connectedPair();
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    EXPECT_TRUE(kvz::os::isSocket(p.client.fd()));
    EXPECT_FALSE(kvz::os::isSocket(pipeEnds[0]));
    EXPECT_FALSE(kvz::os::isSocket(-1));
    // release() gives up ownership, so the destructor of p.server does not close the number a
    // second time.
    int closedFd = p.server.release();
    ::close(closedFd);
    EXPECT_FALSE(kvz::os::isSocket(closedFd));
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(Socket, MovingHandsTheDescriptorOver) {
    Pair p = connectedPair();
    int fd = p.client.fd();
    Socket moved(std::move(p.client));
    EXPECT_FALSE(p.client.valid());
    EXPECT_EQ(moved.fd(), fd);
    Socket assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.fd(), fd);
    // Still open after both moves: a source that closed its old descriptor would fail here.
    EXPECT_TRUE(kvz::os::isSocket(fd));
}

TEST(SocketAddress, ClassifiesLoopbackAddresses) {
    struct Case {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},        {"127.200.3.4", true},  {"::1", true},
        {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},    {"::ffff:10.0.0.1", false},
        {"192.0.2.7", false},       {"2001:db8::1", false}, {"128.0.0.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.address).isLoopback(), c.loopback) << c.address;
    EXPECT_FALSE(SocketAddress().isLoopback());
}

TEST(SocketAddress, ComparesHostsAcrossIpv4AndMappedForms) {
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"127.0.0.1", "::ffff:127.0.0.1", true}, {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},         {"::1", "127.0.0.1", false},
        {"2001:db8::1", "2001:db8::1", true},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.a).sameHost(parse(c.b)), c.same) << c.a << " " << c.b;
}

TEST(SocketAddress, KnowsThisMachinesOwnAddresses) {
    EXPECT_TRUE(parse("127.0.0.1").isLocalMachine());
    // This address is from a range reserved for documentation, so no interface should carry it.
    EXPECT_FALSE(parse("198.51.100.99").isLocalMachine());
    EXPECT_EQ(parse("::1").host(), "::1");
}

}  // namespace
