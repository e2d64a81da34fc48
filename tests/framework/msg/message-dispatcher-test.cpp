/*
 * Runs a message dispatcher over loopback sockets and checks the number each dispatch returns and
 * the type it last saw. Test messages leave the client end, encoded by IntMessage or written by
 * hand through sendText, and the dispatcher reads them from the server end. EchoHandler counts its
 * calls through a pointer into the test, so that counter must outlive the dispatcher, which owns
 * the handler.
 */
#include "framework/msg/message-dispatcher.h"

#include <gtest/gtest.h>

#include "framework/msg/message.h"
#include "framework/text/wide.h"
#include "loopback.h"

namespace {

using msgtest::bigEndian;
using msgtest::Loopback;

class IntMessage : public OKR_Message {
  public:
    int32_t value = 0;
    explicit IntMessage(int32_t type = 111) { header().setType(type); }
    // encodeFixed leaves the body open, so the two endBlock writes close first the body and then
    // the message; decode has to consume the same two.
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

// Decodes an IntMessage, answers with value + 1 on the same connection, returns `result`.
class EchoHandler : public OKR_MessageHandler {
  public:
    EchoHandler(int32_t type, int32_t result, int* calls)
        : OKR_MessageHandler(type), result_(result), calls_(calls) {}
    int32_t handleMessage(OKR_MessageBlock& block) override {
        // Counted before decoding, so a call whose body turns out to be unreadable still counts.
        ++*calls_;
        IntMessage m(getType());
        block.decodeMessage(m);
        IntMessage answer(getType() + 100);
        answer.value = m.value + 1;
        answer.sendToSocket(getSocket());
        return result_;
    }

  private:
    int32_t result_;
    int* calls_;
};

// Raw message text in a frame.
void sendText(const kvz::os::Socket& s, std::u16string_view text) {
    // The length counts bytes, two for each UTF-16 unit, and leaves out the two zero bytes behind
    // the text.
    std::u16string all =
        u":length{" + kvz::widen(std::to_string(2 * text.size())) + u"}" + std::u16string(text);
    auto bytes = bigEndian(all);
    bytes.push_back(0);
    bytes.push_back(0);
    s.sendAll(bytes.data(), bytes.size());
}

// Leaves body and message open, so `body` must bring both closing braces. ":int{1}}}" completes
// the message, while an empty `body` gives one that ends early.
std::u16string messageText(int32_t type, std::u16string_view body) {
    return u":message{:version{:int{1}}:header{:version{:int{1}}:type{:int{" +
           kvz::widen(std::to_string(type)) +
           u"}}:subtype{:int{0}}}:pinfo{:version{:int{1}}:pid{:int{0}}:jid{:int{0}}}:body{:version{:int{1}}" +
           std::u16string(body);
}

TEST(MessageDispatcher, CallsTheHandlerOfTheTypeAndReturnsItsResult) {
    Loopback l;
    OKR_MessageDispatcher d;
    int calls = 0;
    EXPECT_EQ(d.getDispatchedMessageType(), -1);
    EXPECT_TRUE(d.registerHandler(new EchoHandler(111, 7, &calls)));
    IntMessage m;
    m.value = 41;
    m.sendToSocket(l.client.fd());
    EXPECT_EQ(d.dispatch(l.server.fd()), 7);
    EXPECT_EQ(d.getDispatchedMessageType(), 111);
    IntMessage answer;
    answer.readFromSocket(l.client.fd());
    EXPECT_EQ(answer.header().getType(), 211);
}

TEST(MessageDispatcher, TheFirstRegistrationWins) {
    Loopback l;
    OKR_MessageDispatcher d;
    int first = 0, second = 0;
    ASSERT_TRUE(d.registerHandler(new EchoHandler(111, 1, &first)));
    auto refused = std::make_unique<EchoHandler>(111, 2, &second);
    EchoHandler* raw = refused.get();
    EXPECT_FALSE(d.registerHandler(raw));
    // The refused raw pointer was neither kept nor deleted, so `refused` can still offer the same
    // handler. The returned temporary then destroys it.
    EXPECT_EQ(d.registerHandler(std::move(refused)).get(), raw);  // handed back, still the caller's
    for (int i = 0; i < 2; ++i) {
        IntMessage().sendToSocket(l.client.fd());
        EXPECT_EQ(d.dispatch(l.server.fd()), 1);
    }
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
}

TEST(MessageDispatcher, ResultCodesOfItsOwn) {
    struct Case {
        const char* name;
        std::u16string text;  // empty: the peer closes instead
        int32_t result;
        // Stays -1 when the header fails before its type is read; a failure in the body comes
        // later and leaves the type set.
        int32_t lastType;
    } cases[] = {
        {"peer closed", u"", -10000, -1},
        {"no handler", messageText(555, u":int{1}}}"), -10001, 555},
        {"type is a text", u":message{:version{:int{1}}:header{:version{:int{1}}:type{:text{111}:tend{}}",
         -10003, -1},
        {"body value of the wrong type", messageText(111, u":text{1}:tend{}}}"), -10003, 111},
        {"body truncated", messageText(111, u":int{1"), -10000, 111},
        {"body missing", messageText(111, u""), -10000, 111},
        {"header truncated", u":message{:version{:int{1}}:header{:vers", -10000, -1},
        {"empty text", u"", -10000, -1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Loopback l;
        OKR_MessageDispatcher d;
        int calls = 0;
        d.registerHandler(new EchoHandler(111, 0, &calls));
        // The index decides, not the empty text: the last case is empty too, but it sends a frame
        // of length 0.
        if (i == 0) {
            l.client.close();
        } else {
            // The frame itself is whole and the connection stays open, so these results come from
            // the text and not from a lost peer.
            sendText(l.client, c.text);
        }
        EXPECT_EQ(d.dispatch(l.server.fd()), c.result) << c.name;
        EXPECT_EQ(d.getDispatchedMessageType(), c.lastType) << c.name;
    }
}

TEST(MessageDispatcher, ABlockWithARecordedErrorIsNotDispatched) {
    OKR_MessageDispatcher d;
    OKR_MessageBlock block(u"message");
    block.setError(101, u"x");
    EXPECT_EQ(d.dispatchBlock(block, -1), -10000);
}

TEST(MessageDispatcher, AnInvalidSocketIsAReadFailure) {
    OKR_MessageDispatcher d;
    EXPECT_EQ(d.dispatch(-1), -10000);
}

TEST(MessageDispatcher, HandlersAreDestroyedWithTheDispatcher) {
    struct Counted : OKR_MessageHandler {
        int* alive;
        Counted(int32_t t, int* a) : OKR_MessageHandler(t), alive(a) { ++*alive; }
        ~Counted() override { --*alive; }
    };
    int alive = 0;
    {
        // The inner scope ends the dispatcher before the counter is read again.
        OKR_MessageDispatcher d;
        d.registerHandler(new Counted(1, &alive));
        d.registerHandler(new Counted(2, &alive));
        EXPECT_EQ(alive, 2);
    }
    EXPECT_EQ(alive, 0);
}

}  // namespace
