/*
 * Drives the trace channel over real loopback sockets, mostly with a library object at one end and
 * a plain socket at the other, so that the bytes on the wire can be checked or forged. A frame is
 * a magic word and a length, both little-endian, followed by the payload. A receiver listens once
 * it is built and must accept a peer before it reads frames, while a sender connects in its
 * constructor. A failure is reported once as -1, and after that the connection answers 0 and stays
 * dead.
 */
#include "framework/msg/trace-connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

using kvz::os::Socket;

// The letters repeat with a period of 26, so a lost, doubled or shifted piece shows up when the
// joined payloads are compared with the text.
std::string textOf(size_t length) {
    std::string text(length, ' ');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

struct Frame {
    uint32_t magic;
    int32_t length;
    std::string payload;
};

// Cuts the recorded bytes into frames until fewer than 8 are left, which is too few for a header.
// Such a rest fails the check at the end, so stray bytes behind the last frame do not go
// unnoticed.
std::vector<Frame> parseFrames(const std::vector<uint8_t>& wire) {
    std::vector<Frame> frames;
    size_t at = 0;
    while (at + 8 <= wire.size()) {
        auto word = [&](size_t p) {
            // The top byte is cast before its shift, because 0xDE shifted by 24 does not fit the
            // int it would be promoted to.
            return static_cast<uint32_t>(wire[p]) | wire[p + 1] << 8 | wire[p + 2] << 16 |
                   static_cast<uint32_t>(wire[p + 3]) << 24;
        };
        Frame f{word(at), static_cast<int32_t>(word(at + 4)), {}};
        at += 8;
        // A negative length counts as 0 and one beyond the end is cut to what is there, so a bad
        // header cannot lead the parser out of the vector.
        size_t n = std::min<size_t>(static_cast<size_t>(std::max(f.length, 0)), wire.size() - at);
        f.payload.assign(reinterpret_cast<const char*>(wire.data() + at), n);
        at += n;
        frames.push_back(f);
    }
    EXPECT_EQ(at, wire.size());
    return frames;
}

// Builds the 8 header bytes by shifting, so the result does not depend on the host's byte order. A
// negative length goes out as its two's complement, -1 as four bytes of 0xFF.
std::vector<uint8_t> header(uint32_t magic, int32_t length) {
    std::vector<uint8_t> h(8);
    for (int i = 0; i < 4; ++i) {
        h[i] = static_cast<uint8_t>(magic >> (8 * i));
        h[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(length) >> (8 * i));
    }
    return h;
}

// The first frame carries up to 1024 characters, a later one four blanks and up to 1020. So 2044
// characters just fill two frames (1024 + 1020), and 2045 leave one character for a third frame of
// length 5.
TEST(TraceConnection, SplitsLongTextsIntoIndentedFrames) {
    struct Case {
        size_t length;
        std::vector<int32_t> frames;
    } cases[] = {
        {0, {0}}, {5, {5}}, {1024, {1024}}, {1025, {1024, 5}}, {2044, {1024, 1024}}, {2045, {1024, 1024, 5}},
    };
    for (const Case& c : cases) {
        Socket listener = Socket::listen("127.0.0.1", 0);
        std::string text = textOf(c.length);
        int32_t result;
        {
            // The sender lives in a block of its own: its end closes the connection, and without
            // that the read loop below would wait for more bytes instead of getting 0.
            ZOLT_TraceConnection sender(listener.localAddress().port());
            ASSERT_TRUE(sender.isOk());
            result = sender.send(text.data(), static_cast<int32_t>(text.size()));
        }
        // Accepting this late works because the kernel completes the connection from the
        // listener's queue and buffers the few kilobytes sent meanwhile.
        Socket peer = listener.accept();
        std::vector<uint8_t> wire;
        uint8_t buffer[4096];
        for (size_t n; (n = peer.receiveSome(buffer, sizeof buffer)) > 0;)
            wire.insert(wire.end(), buffer, buffer + n);
        std::vector<Frame> frames = parseFrames(wire);
        ASSERT_EQ(frames.size(), c.frames.size()) << c.length;
        std::string joined;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].magic, 0xDEADBEAFu);
            EXPECT_EQ(frames[i].length, c.frames[i]) << c.length << " frame " << i;
            if (i > 0) {
                EXPECT_EQ(frames[i].payload.substr(0, 4), "    ");
                joined += frames[i].payload.substr(4);
            } else {
                joined += frames[i].payload;
            }
        }
        EXPECT_EQ(joined, text);
        // The result of a send is the length of its last frame, indentation included, and not the
        // total: 5 for a text of 2045.
        EXPECT_EQ(result, c.frames.back());
        EXPECT_EQ(wire[0], 0xAF);  // little-endian magic
        EXPECT_EQ(wire[3], 0xDE);
    }
}

// A length must lie between 0 and 1024 and also be smaller than the buffer, which leaves room for
// the terminating zero: 100 bytes into a buffer of 100 are refused. The magic is printed as a
// signed number, so 0xDEADBEEF appears as -559038737.
TEST(TraceConnection, ReceivesFramesAndRefusesBadOnes) {
    struct Case {
        const char* name;
        uint32_t magic;
        int32_t length;
        int32_t bufferSize;
        int32_t result;
        const char* printed;
    } cases[] = {
        {"good", 0xDEADBEAF, 5, 1025, 5, ""},
        {"full frame", 0xDEADBEAF, 1024, 1025, 1024, ""},
        {"empty frame", 0xDEADBEAF, 0, 1025, 0, ""},
        {"wrong magic", 0xDEADBEEF, 5, 1025, -1, "wrong MAGIC_WORD in header : -559038737\n"},
        {"negative length", 0xDEADBEAF, -1, 1025, -1, "wrong len in header : -1 <=> 1025\n"},
        {"above 1024", 0xDEADBEAF, 1025, 4096, -1, "wrong len in header : 1025 <=> 4096\n"},
        {"length equals the buffer", 0xDEADBEAF, 100, 100, -1, "wrong len in header : 100 <=> 100\n"},
    };
    for (const Case& c : cases) {
        ZOLT_TraceConnection receiver;
        ASSERT_TRUE(receiver.isOk());
        Socket sender = Socket::connect("127.0.0.1", static_cast<uint16_t>(receiver.getPort()));
        ASSERT_GE(receiver.accept(), 0);
        std::vector<uint8_t> bytes = header(c.magic, c.length);
        // For a negative length just the header is sent, as there is no payload to go with it.
        bytes.resize(bytes.size() + static_cast<size_t>(std::max(c.length, 0)), 'x');
        sender.sendAll(bytes.data(), bytes.size());
        // The '#' filling makes a missing terminator visible, since the text read back would then
        // run on behind the payload.
        std::vector<char> buffer(static_cast<size_t>(c.bufferSize) + 1, '#');
        testing::internal::CaptureStdout();
        int32_t got = receiver.receive(buffer.data(), c.bufferSize);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.result) << c.name;
        EXPECT_EQ(printed, c.printed) << c.name;
        if (c.result >= 0) {
            EXPECT_EQ(std::string(buffer.data()), std::string(static_cast<size_t>(c.length), 'x')) << c.name;
            EXPECT_TRUE(receiver.isOk());
        }
        if (c.result < 0) {
            EXPECT_FALSE(receiver.isOk()) << c.name;
            EXPECT_EQ(receiver.receive(buffer.data(), c.bufferSize), 0) << c.name;  // dead for good
        }
    }
}

// The header promises 10 bytes but 3 arrive before the close. The receiver must not hand out the
// partial payload: it returns -1 and leaves a message in the caller's buffer instead.
TEST(TraceConnection, AnEndedStreamIsAFailure) {
    ZOLT_TraceConnection receiver;
    Socket sender = Socket::connect("127.0.0.1", static_cast<uint16_t>(receiver.getPort()));
    ASSERT_GE(receiver.accept(), 0);
    std::vector<uint8_t> bytes = header(0xDEADBEAF, 10);
    bytes.resize(bytes.size() + 3, 'x');
    sender.sendAll(bytes.data(), bytes.size());
    sender.close();
    char buffer[64];
    EXPECT_EQ(receiver.receive(buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "exception in recvAtLeast()");
    EXPECT_FALSE(receiver.isOk());
}

// The receiving loop gets a receiver that has accepted nobody yet, and it runs in a thread because
// it blocks until the sender's stream ends.
TEST(TraceConnection, SenderAndReceiverCarryTextEndToEnd) {
    ZOLT_TraceConnection receiver;
    std::string received;
    std::thread reader([&] {
        EXPECT_TRUE(zolt_receiveTrace(receiver, [&](std::string_view payload) { received += payload; }));
    });
    std::string first = textOf(2045), second = "short line\n";
    {
        ZOLT_TraceConnection sender(receiver.getPort());
        ASSERT_TRUE(sender.isOk());
        EXPECT_EQ(sender.send(first), 5);
        EXPECT_EQ(sender.send(second), static_cast<int32_t>(second.size()));
    }
    // The sender is already destroyed here, which ends the stream and lets the thread finish; the
    // join also makes it valid to read the received text.
    reader.join();
    // The indentation stays in what the callback gets: 2045 characters arrive as 1024, then blanks
    // and 1020, then blanks and the last one. The second text starts a new send and so has no
    // blanks in front.
    EXPECT_EQ(received, first.substr(0, 1024) + "    " + first.substr(1024, 1020) + "    " +
                            first.substr(2044) + second);
}

// Listening and closing again yields a port number on which nobody answers. A sender that never
// connected keeps the errno of the attempt, and its send returns 0 rather than -1, so callers need
// not check it first.
TEST(TraceConnection, AFailedConnectLeavesASilentSender) {
    Socket probe = Socket::listen("127.0.0.1", 0);
    int32_t port = probe.localAddress().port();
    probe.close();
    ZOLT_TraceConnection sender(port);
    EXPECT_FALSE(sender.isOk());
    EXPECT_EQ(sender.connectError(), ECONNREFUSED);
    EXPECT_EQ(sender.send("abc", 3), 0);

    // Port 0 is reported as an invalid argument, and a connection that succeeds reports 0.
    EXPECT_EQ(ZOLT_TraceConnection(0).connectError(), EINVAL);
    ZOLT_TraceConnection receiver;
    EXPECT_EQ(ZOLT_TraceConnection(receiver.getPort()).connectError(), 0);
}

TEST(TraceConnection, ASenderWhoseReceiverWentAwayFailsOnce) {
    auto receiver = std::make_unique<ZOLT_TraceConnection>();
    ZOLT_TraceConnection sender(receiver->getPort());
    ASSERT_GE(receiver->accept(), 0);
    receiver.reset();
    std::string text = textOf(1000);
    int32_t result = 0;
    // The first sends may still succeed, because the kernel takes the bytes before it learns that
    // the peer is gone. The loop therefore repeats until a send fails, with a bound so that the
    // test ends in any case.
    for (int i = 0; i < 2000 && result >= 0; ++i) result = sender.send(text);
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(sender.isOk());
    EXPECT_EQ(sender.send(text), 0);
}

// An IPv4 address of this machine that is not loopback, if it has one.
std::string ownNonLoopbackAddress() {
    ifaddrs* list = nullptr;
    std::string found;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* e = list; e && found.empty(); e = e->ifa_next) {
        // An interface without an address has a null pointer here, so that check must come before
        // the family is read.
        if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET) continue;
        auto* in = reinterpret_cast<sockaddr_in*>(e->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

// A listener bound to all interfaces would answer on the machine's own outer address too; the
// refusal there shows that it is bound to loopback.
TEST(TraceConnection, ListensOnLoopbackOnly) {
    ZOLT_TraceConnection receiver;
    EXPECT_EQ(kvz::os::Socket::listen("127.0.0.1", 0).localAddress().host(), "127.0.0.1");
    std::string own = ownNonLoopbackAddress();
    if (own.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
    try {
        Socket::connect(own, static_cast<uint16_t>(receiver.getPort()));
        ADD_FAILURE() << "the channel answered on " << own;
    } catch (const kvz::os::SocketError& e) {
        EXPECT_EQ(e.error(), ECONNREFUSED);
    }
}

TEST(TraceConnection, AcceptsOnlyLoopbackPeers) {
    std::string own = ownNonLoopbackAddress();
    if (own.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
    ZOLT_TraceConnection receiver;
    // A peer whose source address is not loopback, connecting to the loopback listener.
    int foreign = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(foreign, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, own.c_str(), &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(receiver.getPort()));
    inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    // The explicit bind gives the connection a non-loopback source address although its target is
    // loopback. Not every host permits this, and then there is nothing to test.
    if (::bind(foreign, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(foreign, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(foreign);
        GTEST_SKIP() << "this host does not route " << own << " to loopback";
    }
    Socket foreignPeer(foreign);
    // The foreign peer connected first and is ahead in the queue, so accept has to drop it and go
    // on to this one.
    Socket good = Socket::connect("127.0.0.1", static_cast<uint16_t>(receiver.getPort()));
    ASSERT_GE(receiver.accept(), 0);
    good.sendAll(header(0xDEADBEAF, 2).data(), 8);
    good.sendAll("ok", 2);
    char buffer[16];
    EXPECT_EQ(receiver.receive(buffer, sizeof buffer), 2);  // the loopback peer is the one kept
    char c;
    EXPECT_EQ(foreignPeer.receiveSome(&c, 1), 0u);  // the other was closed
}

}  // namespace
