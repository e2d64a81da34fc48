/*
 * Checks the frame that carries a message: the text ":length{N}" in big-endian UTF-16, N bytes of
 * message text, then two zero bytes. Frames are sent by the library or built byte by byte, and are
 * read at the other end of a loopback pair. Accepted frames must give back the exact text, while
 * ended, reset or malformed ones must throw and leave error 101 in the block. The frame limit is a
 * static setting shared by the blocks, so the test that changes it puts the old value back.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "framework/msg/message.h"
#include "framework/msg/trace-buffer.h"
#include "framework/text/numbers.h"
#include "loopback.h"
#include "tests/support/wait.h"

namespace {

using msgtest::bigEndian;
using msgtest::Loopback;

// A block whose text is fixed, so a frame of any length can be produced.
class FixedText : public OKR_MessageBlock {
  public:
    explicit FixedText(std::u16string text) : OKR_MessageBlock(u"message"), text_(std::move(text)) {}
    // sendToSocket gets its text through encode, so storing the text as if it had been received
    // sends it unchanged, with no message structure around it.
    void encode() override { setReceivedText(text_); }

  private:
    std::u16string text_;
};

// Builds the expected bytes without sendToSocket, so that comparing the two checks the sender
// independently.
std::vector<uint8_t> frameOf(std::u16string_view text) {
    std::u16string all = u":length{" + kvz::toWideDecimal(static_cast<unsigned long long>(2 * text.size())) +
                         u"}" + std::u16string(text);
    std::vector<uint8_t> bytes = bigEndian(all);
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

TEST(MessageFraming, A150UnitTextMakesA326ByteFrame) {
    Loopback l;
    std::u16string text(149, u'a');
    text += u'\u20AC';
    FixedText sent(text);
    sent.sendToSocket(l.client.fd());
    l.client.close();
    std::vector<uint8_t> wire = msgtest::drain(l.server);
    ASSERT_EQ(wire.size(), 326u);
    // ":length{300}" is 12 units, so 24 bytes; 300 bytes of text and 2 of terminator bring the
    // frame to 326. The last character starts at 24 + 298 = 322.
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 24), bigEndian(u":length{300}"));
    EXPECT_EQ(wire[24], 0x00);
    EXPECT_EQ(wire[25], 'a');
    EXPECT_EQ(wire[322], 0x20);
    EXPECT_EQ(wire[323], 0xAC);
    EXPECT_EQ(wire[324], 0);
    EXPECT_EQ(wire[325], 0);
    EXPECT_EQ(wire, frameOf(text));
}

TEST(MessageFraming, ACharacterOutsideTheBmpCountsTwoUnits) {
    Loopback l;
    // Stored as a surrogate pair, so the announced length is 4 bytes.
    FixedText sent(u"\U0001F600");
    sent.sendToSocket(l.client.fd());
    OKR_MessageBlock got(u"message");
    got.readFromSocket(l.server.fd());
    EXPECT_EQ(got.getText(), u"\U0001F600");
    l.client.close();
    // The first read took the whole frame, so this one meets the end of the stream and must throw.
    OKR_MessageBlock again(u"message");
    EXPECT_THROW(again.readFromSocket(l.server.fd()), OKR_MessageStreamException);
}

TEST(MessageFraming, TwoFramesBackToBackAreTwoMessages) {
    Loopback l;
    OKR_Message first, second;
    first.header().setType(203);
    second.header().setType(221);
    first.sendToSocket(l.client.fd());
    second.sendToSocket(l.client.fd());
    // Both frames may already be queued, so the first read must stop right behind its own
    // terminator or the second would start out of step.
    for (int expected : {203, 221}) {
        OKR_Message got;
        got.readFromSocket(l.server.fd());
        EXPECT_EQ(got.getLastError(), 0);
        EXPECT_EQ(got.header().getType(), expected);
    }
}

TEST(MessageFraming, LargeFrameCrossesWhole) {
    Loopback l;
    std::u16string text(300000, u'x');
    // The highest value is 0x100 + 0xCFFF = 0xD0FF, below the surrogates that start at 0xD800.
    // With both bytes varying, a shifted or swapped byte would show in the comparison.
    for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char16_t>(0x100 + i % 0xD000);
    // The frame is over 600000 bytes, and a send can block once the socket buffers are full.
    // Sending and reading on one thread could therefore wait forever.
    std::thread sender([&] { FixedText(text).sendToSocket(l.client.fd()); });
    OKR_MessageBlock got(u"message");
    got.readFromSocket(l.server.fd());
    sender.join();
    EXPECT_EQ(got.getText(), text);
}

// Raw bytes from the peer, then its close; the read must fail with error 101.
TEST(MessageFraming, BrokenOrEndedStreamsFailWithError101) {
    // The digit cases fail for different reasons: "00000000002" is only 2 but has eleven digits,
    // 4294967294 fits 32 bits but exceeds the frame limit, and 9999999999 does not even fit 32
    // bits.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"nothing", {}},
        {"half a unit", {0x00}},
        {"inside the keyword", bigEndian(u":len")},
        {"inside the digits", bigEndian(u":length{12")},
        {"after the header", bigEndian(u":length{10}")},
        {"inside the text",
         [] {
             auto b = bigEndian(u":length{10}ab");
             return b;
         }()},
        {"terminator missing", bigEndian(u":length{4}ab")},
        {"other first character", bigEndian(u"x:length{2}a")},
        {"misspelt keyword", bigEndian(u":lenght{2}a")},
        {"sign", bigEndian(u":length{-2}a")},
        {"letter in digits", bigEndian(u":length{1a}")},
        {"zero unit in digits",
         [] {
             // The zero unit is appended as two bytes because one written inside the literal would
             // end the string there.
             auto b = bigEndian(u":length{1");
             b.push_back(0);
             b.push_back(0);
             return b;
         }()},
        {"eleven digits", bigEndian(u":length{00000000002}a")},
        {"sign before the digits", bigEndian(u":length{+2}a")},
        {"overlong length field", bigEndian(u":length{2" + std::u16string(40, u'x') + u"}a")},
        {"above the limit", bigEndian(u":length{4294967294}")},
        {"ten nines", bigEndian(u":length{9999999999}")},
    };
    for (const Case& c : cases) {
        Loopback l;
        if (!c.bytes.empty()) l.client.sendAll(c.bytes.data(), c.bytes.size());
        // Closing makes a reader that still waits for bytes see the end of the stream instead of
        // blocking.
        l.client.close();
        OKR_MessageBlock got(u"message");
        try {
            got.readFromSocket(l.server.fd());
            ADD_FAILURE() << c.name << ": read succeeded";
        } catch (const OKR_MessageStreamException&) {
            std::u16string text;
            EXPECT_EQ(got.getLastError(text), 101) << c.name;
            EXPECT_EQ(text, u"Error: read from unicode socket failed") << c.name;
        }
    }
}

// A reset from the peer is a socket error; its trace line tells the header from the body.
TEST(MessageFraming, AResetConnectionLeavesTheSocketErrorLine) {
    struct Case {
        const char* name;
        std::u16string sent;
        const char* lineEnd;
    } cases[] = {
        {"in the header", u"", ")>"},
        {"in the body", u":length{10}", "reset by peer>"},
    };
    for (const Case& c : cases) {
        Loopback l;
        std::vector<uint8_t> bytes = bigEndian(c.sent);
        if (!bytes.empty()) l.client.sendAll(bytes.data(), bytes.size());
        // Lingering for zero seconds makes close send a reset instead of an orderly end, so the
        // reader gets ECONNRESET, which is 104 on Linux.
        linger reset{1, 0};
        ASSERT_EQ(setsockopt(l.client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        l.client.close();
        // Clears the lines of the previous case, so that the search below can only find this
        // one's.
        okr_resetTrace("test");
        OKR_MessageBlock got(u"message");
        EXPECT_THROW(got.readFromSocket(l.server.fd()), OKR_MessageStreamException) << c.name;
        EXPECT_EQ(got.getLastError(), 101) << c.name;
        std::string trace = okr_getTraceBuffer();
        std::string line = "<error in readFromSocket (pid=" + std::to_string(getpid()) +
                           "): caught exception 'RWSockErr': errno=104, why=";
        size_t at = trace.find(line);
        ASSERT_NE(at, std::string::npos) << c.name << trace;
        std::string rest = trace.substr(at);
        // Keeps the text up to the first '>', which ends the trace line; later trace output cannot
        // affect the check of its ending.
        rest = rest.substr(0, rest.find('>') + 1);
        EXPECT_TRUE(rest.ends_with(c.lineEnd)) << c.name << ": " << rest;
    }
}

TEST(MessageFraming, TheFrameLimitIsASetting) {
    uint32_t saved = OKR_MessageBlock::frameLimit();
    EXPECT_EQ(saved, 64u * 1024u * 1024u);
    OKR_MessageBlock::setFrameLimit(8);
    {
        Loopback l;
        // Four units are 8 bytes, exactly the limit, and pass. The next frame holds 10 bytes; it
        // can still be sent, and it is the reader that refuses it.
        FixedText(u"abcd").sendToSocket(l.client.fd());
        FixedText(u"abcde").sendToSocket(l.client.fd());
        OKR_MessageBlock a(u"message"), b(u"message");
        a.readFromSocket(l.server.fd());
        EXPECT_EQ(a.getText(), u"abcd");
        EXPECT_THROW(b.readFromSocket(l.server.fd()), OKR_MessageStreamException);
    }
    // The checks above use EXPECT, because a failed ASSERT would return early and leave the limit
    // at 8 for later tests.
    OKR_MessageBlock::setFrameLimit(saved);
}

// The length is the value of the field's leading digits; an odd N is read, its last unit
// made of the last text byte and the first terminator byte. The next frame is read in step.
TEST(MessageFraming, LengthFieldsThatAreRead) {
    const struct {
        const char* name;
        std::u16string header;
        // With N = 3 the bytes 00 61 00 are the text and 62 00 the terminator, yet the result is
        // the units 0061 and 0062. The terminator's bytes are therefore not required to be zero.
        std::vector<uint8_t> body;  // N + 2 bytes
        std::u16string text;
    } cases[] = {
        {"odd length", u":length{3}", {0x00, 'a', 0x00, 'b', 0x00}, u"ab"},
        {"odd length of one", u":length{1}", {0x20, 0xAC, 0x00}, u"\u20AC"},
        {"letters after the digits", u":length{4ab}", {0x00, 'x', 0x00, 'y', 0x00, 0x00}, u"xy"},
        {"blank after the digits", u":length{2 }", {0x00, 'z', 0x00, 0x00}, u"z"},
        {"no digit at all", u":length{ab}", {0x00, 0x00}, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback l;
        std::vector<uint8_t> bytes = bigEndian(c.header);
        bytes.insert(bytes.end(), c.body.begin(), c.body.end());
        l.client.sendAll(bytes.data(), bytes.size());
        FixedText(u"next").sendToSocket(l.client.fd());
        OKR_MessageBlock got(u"message"), next(u"message");
        got.readFromSocket(l.server.fd());
        EXPECT_EQ(got.getText(), c.text);
        next.readFromSocket(l.server.fd());
        EXPECT_EQ(next.getText(), u"next");
    }
}

// An announced length costs memory only as its bytes arrive: a peer that sends the header of
// a 64 MiB frame and a few bytes holds little while the read waits for the rest.
TEST(MessageFraming, MemoryFollowsTheBytesReceived) {
    Loopback l;
    // 67108864 is exactly the default limit, so the header is accepted and the reader goes on to
    // wait for the body.
    auto bytes = bigEndian(u":length{67108864}");
    bytes.resize(bytes.size() + 10, 'x');
    // Taken before anything is sent. Both heap blocks in use and separately mapped blocks are
    // added up below, since a large buffer is usually mapped on its own.
    const auto before = mallinfo2();
    l.client.sendAll(bytes.data(), bytes.size());
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        OKR_MessageBlock got(u"message");
        EXPECT_THROW(got.readFromSocket(l.server.fd()), OKR_MessageStreamException);
        reading = false;
    });
    // The reader is inside the body once the header's bytes have left the socket.
    EXPECT_TRUE(kvztest::waitUntil([&] {
        int queued = -1;
        return ioctl(l.server.fd(), FIONREAD, &queued) == 0 && queued == 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a quiet time: no growth
    const auto during = mallinfo2();
    // The figures mean something only if the read was still waiting when they were taken.
    EXPECT_TRUE(reading.load());
    // The sizes are unsigned, so the subtraction is capped: if use fell from 10 MiB to 9 MiB, the
    // growth is 0 and not a huge number.
    const size_t grown = (during.uordblks + during.hblkhd) -
                         std::min(during.uordblks + during.hblkhd, before.uordblks + before.hblkhd);
    EXPECT_LT(grown, size_t{8} << 20);
    // Must come before the join: the close is what ends the waiting read and lets the thread
    // finish.
    l.client.close();
    reader.join();
}

TEST(MessageFraming, EmptyLengthGivesAnEmptyText) {
    Loopback l;
    auto bytes = bigEndian(u":length{}");
    bytes.push_back(0);
    bytes.push_back(0);
    l.client.sendAll(bytes.data(), bytes.size());
    OKR_MessageBlock got(u"message");
    got.readFromSocket(l.server.fd());
    EXPECT_TRUE(got.getText().empty());
}

TEST(MessageFraming, SendingOnAClosedConnectionRecordsError101) {
    Loopback l;
    l.server.close();
    OKR_Message m;
    bool failed = false;
    // The first sends may succeed, since the kernel accepts bytes before it learns that the peer
    // is gone. The loop repeats until one fails, and the bound keeps it finite.
    for (int i = 0; i < 1000 && !failed; ++i) {
        try {
            m.sendToSocket(l.client.fd());
        } catch (const OKR_MessageStreamException&) {
            failed = true;
            std::u16string text;
            EXPECT_EQ(m.getLastError(text), 101);
            EXPECT_EQ(text, u"Error: send to unicode socket failed");
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_THROW(m.sendToSocket(-1), OKR_MessageStreamException);
}

}  // namespace
