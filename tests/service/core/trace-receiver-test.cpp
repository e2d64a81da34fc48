/*
 * Runs the receiving end of a trace channel on its own thread and compares the lines that reach a
 * temporary trace file with what a sender put on the wire. Frames come from a real
 * ZOLT_TraceConnection or, for malformed ones, byte by byte from a plain socket. The receiver
 * thread writes through a function that points back to the fixture, so a test joins or stops the
 * receiver before it closes the file and compares its content.
 */
#include "service/core/trace-receiver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/core/trace-file.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

using kvztest::lines;

// Puts the least significant byte first: 0x12345678 goes out as 78 56 34 12.
void putLe32(std::vector<unsigned char>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

class TraceReceiverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kvztest::makeTempDir("kvz-trcv");
        ASSERT_FALSE(dir_.empty());
        ASSERT_TRUE(trace_.open((dir_ / "job.trc").string(), false));
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The function holds a pointer to the fixture, so a receiver must have ended before the
    // fixture is destroyed.
    std::function<void(const char*)> writer() {
        return [this](const char* text) { trace_.writeLine(text); };
    }
    fs::path dir_;
    kestel::TraceFile trace_;
};

}  // namespace

TEST_F(TraceReceiverTest, FramesOfARealSenderLandInTheTraceFile) {
    ZOLT_TraceConnection channel;
    ASSERT_TRUE(channel.isOk());
    EXPECT_EQ(kestel::traceChannelPort(60, channel), channel.getPort());
    EXPECT_EQ(kestel::traceChannelPort(0, channel), 0);

    std::atomic<bool> stop{false};
    std::thread receiver([&] { kestel::receiveTraceChannel(channel, stop, writer()); });
    {
        ZOLT_TraceConnection sender(channel.getPort());
        ASSERT_TRUE(sender.isOk());
        EXPECT_GT(sender.send("first line"), 0);
        EXPECT_GT(sender.send(std::string(1500, 'z')), 0);  // two frames
        EXPECT_GT(sender.send("last"), 0);
    }  // the sender closes: the receiver ends with the channel
    receiver.join();
    trace_.close();
    // The 1500 characters arrive as 1024 and 476, and the continuation line is marked by four
    // leading blanks.
    EXPECT_EQ(lines(dir_ / "job.trc"), (std::vector<std::string>{"first line", std::string(1024, 'z'),
                                                                 "    " + std::string(476, 'z'), "last"}));
}

TEST_F(TraceReceiverTest, ABadFrameEndsTheReceiver) {
    struct Case {
        const char* what;
        uint32_t magic, length;
    };
    // Each case spoils one header word and keeps the other acceptable, so the receiver's end can
    // be put down to that word.
    const Case cases[] = {
        {"wrong magic word", 0x12345678, 4},
        {"text of 1025 bytes", ZOLT_TraceConnection::kMagic, 1025},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZOLT_TraceConnection channel;
        std::atomic<bool> stop{false};
        std::thread receiver([&] { kestel::receiveTraceChannel(channel, stop, writer()); });
        auto raw = kvz::os::Socket::connect("127.0.0.1", static_cast<uint16_t>(channel.getPort()));
        // A valid frame goes first: its line in the file shows that the receiver was at work
        // before it met the bad one.
        std::vector<unsigned char> good;
        putLe32(good, ZOLT_TraceConnection::kMagic);
        putLe32(good, 2);
        good.push_back('o');
        good.push_back('k');
        std::vector<unsigned char> bad;
        putLe32(bad, c.magic);
        putLe32(bad, c.length);
        // Four text bytes follow in both cases. For the announced 1025 that is far too few, so the
        // receiver has to give up on the header instead of waiting for the text.
        bad.resize(bad.size() + 4, 'x');
        raw.sendAll(good.data(), good.size());
        raw.sendAll(bad.data(), bad.size());
        receiver.join();  // ends although the sender keeps its connection open
    }
    trace_.close();
    // The file stays open over both cases, so it holds one line from each.
    EXPECT_EQ(lines(dir_ / "job.trc"), (std::vector<std::string>{"ok", "ok"}));
}

TEST_F(TraceReceiverTest, ASenderThatNeverConnectsEndsWithTheStopFlag) {
    ZOLT_TraceConnection channel;
    kestel::TraceReceiver receiver(20);
    receiver.start(channel, writer());
    EXPECT_TRUE(receiver.running());
    receiver.stop();
    EXPECT_FALSE(receiver.running());
}

TEST_F(TraceReceiverTest, StopWithAConnectedQuietSenderJoinsBeforeTheFileCloses) {
    ZOLT_TraceConnection channel;
    kestel::TraceReceiver receiver(20);
    receiver.start(channel, writer());
    ZOLT_TraceConnection sender(channel.getPort());
    EXPECT_GT(sender.send("before stop"), 0);
    // Without this wait the stop could overtake the frame, and the file might be empty for a
    // reason the test does not mean.
    kvztest::waitUntil([&] { return !lines(dir_ / "job.trc").empty(); });
    receiver.stop();
    trace_.close();
    EXPECT_EQ(lines(dir_ / "job.trc"), (std::vector<std::string>{"before stop"}));
}
