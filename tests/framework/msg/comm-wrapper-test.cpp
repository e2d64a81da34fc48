/*
 * Exercises the free functions that send, read and dispatch messages on a plain socket handle. A
 * builder callback turns caller data into a message for sending, and a filler callback turns a
 * received message back into caller data. Failures must come out as negative result codes with a
 * trace entry, not as exceptions. The dispatch tests share one dispatcher and one trace buffer for
 * the process, so what a test leaves there can be seen by a later one.
 */
#include "framework/msg/comm-wrapper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "framework/msg/trace-buffer.h"
#include "loopback.h"

namespace {

using msgtest::Loopback;

// Carries one integer in the body. Of the two endBlock marks, the first closes the body and the
// second the whole message; decode must read them in the same order. The class sets no type, so
// the type comes from the send call.
class IntMessage : public OKR_Message {
  public:
    int32_t value = 0;
    void encode() override {
        beginEncode();
        encodeFixed();
        *this << value << endBlock << endBlock;
    }
    void decode() override {
        decodeFixed();
        *this >> value >> endBlock >> endBlock;
    }
};

// The data pointer must lead to an int32_t, as there is no check on it. The message is allocated
// here and handed over to the caller.
OKR_Message* buildInt(void* data) {
    auto* m = new IntMessage;
    m->value = *static_cast<int32_t*>(data);
    return m;
}

struct Seen {
    int32_t type = 0, subtype = 0, value = 0;
};

// The received message arrives as the base class, so it is decoded into a local IntMessage to
// reach the value. Type and subtype are taken from the decoded header, which shows that they
// crossed the wire.
void fill(OKR_Message* message, void* target) {
    IntMessage m;
    message->decodeMessage(m);
    auto* seen = static_cast<Seen*>(target);
    seen->type = m.header().getType();
    seen->subtype = m.header().getSubtype();
    seen->value = m.value;
}

// Returns a fresh object and frees the previous one, so the caller must continue with the returned
// pointer. A null previous is fine, since delete ignores it.
void* make(OKR_Message* message, void* previous) {
    auto* seen = new Seen;
    fill(message, seen);
    delete static_cast<Seen*>(previous);
    return seen;
}

class CountingHandler : public OKR_MessageHandler {
  public:
    CountingHandler() : OKR_MessageHandler(9001) {}
    int32_t handleMessage(OKR_MessageBlock& block) override {
        IntMessage m;
        block.decodeMessage(m);
        return m.value * 2;
    }
};

TEST(CommWrapper, SendsAndReadsThroughBuildersAndFillers) {
    Loopback l;
    int32_t value = 21;
    EXPECT_EQ(okr_sendMessage(l.client.fd(), &value, 301, 4, 0, buildInt), OKR_RC_OK);
    Seen seen;
    EXPECT_EQ(okr_readMessage(l.server.fd(), &seen, fill), OKR_RC_OK);
    EXPECT_EQ(seen.type, 301);
    EXPECT_EQ(seen.subtype, 4);
    EXPECT_EQ(seen.value, 21);

    value = 5;
    EXPECT_EQ(okr_sendMessage(l.client.fd(), &value, 302, 0, 0, buildInt), OKR_RC_OK);
    // This object is freed by make during the read, and target then points to its replacement,
    // which the test deletes.
    void* target = new Seen;
    EXPECT_EQ(okr_readMessageP(l.server.fd(), &target, make), OKR_RC_OK);
    EXPECT_EQ(static_cast<Seen*>(target)->value, 5);
    delete static_cast<Seen*>(target);
}

TEST(CommWrapper, APlainMessageWithoutDataHasAnEmptyClosedBody) {
    Loopback l;
    EXPECT_EQ(okr_sendMessage(l.client.fd(), nullptr, 203, 0, 0, nullptr), OKR_RC_OK);
    OKR_Message m;
    m.readFromSocket(l.server.fd());
    // The last 19 characters are the version block (16) and three braces that close the version's
    // parent blocks: after the version's own brace come those of the body and the message.
    EXPECT_EQ(m.getText().substr(m.getText().size() - 19), u":version{:int{1}}}}");
    EXPECT_EQ(m.header().getType(), 203);
}

TEST(CommWrapper, FailuresBecomeResultCodes) {
    Loopback l;
    // With the peer closed, both read calls meet the end of the stream instead of a message. The
    // callbacks therefore have nothing to fill from, and target may stay null.
    l.client.close();
    Seen seen;
    EXPECT_EQ(okr_readMessage(l.server.fd(), &seen, fill), -10000);
    EXPECT_NE(okr_getTraceBuffer().find("error in okr_readMessage (sock="), std::string::npos);
    void* target = nullptr;
    EXPECT_EQ(okr_readMessageP(l.server.fd(), &target, make), -10000);
    int32_t value = 1;
    EXPECT_EQ(okr_sendMessage(-1, &value, 1, 0, 0, buildInt), -10000);
}

TEST(CommWrapper, DispatchOnAnInvalidHandleFailsAndTracesIt) {
    okr_trace("left over");
    // A pipe end is an open descriptor but not a socket, so the call gets a valid number and must
    // still refuse it. The trace has to begin with the reset line, which proves that the earlier
    // text was dropped.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(okr_dispatchMessage(fds[0]), -10000);
    std::string trace = okr_getTraceBuffer();
    EXPECT_EQ(trace.find("left over"), std::string::npos);
    EXPECT_EQ(trace.rfind("\n\t[[okr_dispatchMessage() entered: resetting trace buffer]]", 0), 0u);
    EXPECT_NE(trace.find("\n\t<error in okr_dispatchMessage (sock=" + std::to_string(fds[0]) +
                         ", pid=" + std::to_string(getpid()) + "): RW socket not valid >"),
              std::string::npos);
    close(fds[0]);
    close(fds[1]);
}

TEST(CommWrapper, DispatchesWithTheProcessWideDispatcher) {
    Loopback l;
    EXPECT_EQ(okr_registerHandler(new CountingHandler), OKR_RC_OK);
    CountingHandler second;
    EXPECT_EQ(okr_registerHandler(&second), OKR_RC_OK);  // refused: stays ours
    int32_t value = 8;
    okr_sendMessage(l.client.fd(), &value, 9001, 0, 0, buildInt);
    // The handler's return value becomes the result of the dispatch: 8 is doubled to 16.
    EXPECT_EQ(okr_dispatchMessage(l.server.fd()), 16);
    EXPECT_NE(okr_getTraceBuffer().find("okr_dispatchMessage() leaving: rc=16"), std::string::npos);
    okr_sendMessage(l.client.fd(), &value, 9002, 0, 0, buildInt);
    // A type without a handler gives -10001, while a closed connection gives -10000, so callers
    // can tell the two apart.
    EXPECT_EQ(okr_dispatchMessage(l.server.fd()), -10001);
    l.client.close();
    EXPECT_EQ(okr_dispatchMessage(l.server.fd()), -10000);
}

}  // namespace
