// Bounded random runs over the frame reader and the block decoder: hostile input must end in one
// of the protocol's results, never in a crash, a foreign exception or an unbounded allocation.
#include <gtest/gtest.h>

#include <random>

#include "framework/msg/list-part.h"
#include "framework/msg/message-dispatcher.h"
#include "framework/msg/message.h"
#include "loopback.h"

namespace {

// Values on the wire are tagged by kind and not by field name, so decode must read them in the
// order in which encode writes them.
struct Part : OKR_ListPart {
    int32_t a = 0;
    std::u16string b;
    double c = 0;
    void encode() override {
        beginEncode();
        *this << a << b << c << endBlock;
    }
    void decode() override { *this >> a >> b >> c >> endBlock; }
};

// Mixes lists, text, unsigned numbers and base64 in one message, so that random edits reach many
// of the decoder's paths.
class Rich : public OKR_Message {
  public:
    std::vector<Part> parts;
    std::u16string text;
    uint32_t u = 0;
    OKR_ULong ul;
    std::vector<std::u16string> names;
    Rich() { header().setType(150); }
    void encode() override {
        beginEncode();
        encodeFixed();
        writeListParts(parts);
        *this << text << u << ul;
        // The length 6 leaves out the literal's closing zero.
        writeBase64(reinterpret_cast<const uint8_t*>("bytes!"), 6);
        writeList(names);
        *this << endBlock << endBlock;
    }
    void decode() override {
        decodeFixed();
        // Writing a list takes one call but reading takes two: the count has to be read before the
        // elements.
        readListCount();
        readListParts(parts);
        *this >> text >> u >> ul;
        // The bytes are not kept; the call is needed to move past them to the list of names.
        readBase64();
        readListCount();
        readList(names);
        *this >> endBlock >> endBlock;
    }
};

class Decoding : public OKR_MessageHandler {
  public:
    // Must equal the type that Rich sets, or even the unedited sample would find no handler.
    Decoding() : OKR_MessageHandler(150) {}
    int32_t handleMessage(OKR_MessageBlock& block) override {
        Rich m;
        block.decodeMessage(m);
        return 1;
    }
};

std::u16string sample() {
    Rich m;
    m.parts.resize(3);
    // Braces and a line break inside values test characters that could be confused with the
    // format's own.
    m.parts[1].b = u"a{b}c";
    m.text = u"line\nbreak";
    m.u = 4294967295u;
    m.names = {u"x", u"y"};
    m.encode();
    return m.getText();
}

TEST(MessageFuzz, MutatedTextsEndInAProtocolResult) {
    const std::u16string valid = sample();
    const std::u16string alphabet = u"{}:0123456789-intextendlispabe=+/\n\u20AC";
    // A fixed seed makes each run use the same edits, so a failing round can be repeated.
    std::mt19937 random(12345);
    OKR_MessageDispatcher d;
    d.registerHandler(new Decoding);
    {
        OKR_MessageBlock block(u"message");
        block.setReceivedText(valid);
        // Without this check a sample that never decoded would go unnoticed, as the loop accepts
        // error results too.
        ASSERT_EQ(d.dispatchBlock(block, -1), 1);
    }
    int outcomes[4] = {};
    for (int round = 0; round < 20000; ++round) {
        std::u16string text = valid;
        int edits = 1 + static_cast<int>(random() % 4);
        // Cutting at position 0 empties the text, and a further edit would then divide by zero in
        // the choice of position.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = random() % text.size();
            switch (random() % 4) {
                case 0:
                    text[at] = alphabet[random() % alphabet.size()];
                    break;
                case 1:
                    // The count may run past the end; erase then stops at the end of the text.
                    text.erase(at, 1 + random() % 8);
                    break;
                case 2:
                    text.insert(at, 1, alphabet[random() % alphabet.size()]);
                    break;
                case 3:
                    text.resize(at);
                    break;
            }
        }
        OKR_MessageBlock block(u"message");
        block.setReceivedText(text);
        int32_t rc = 0;
        ASSERT_NO_THROW(rc = d.dispatchBlock(block, -1));
        switch (rc) {
            case 1:
                ++outcomes[0];
                break;
            case -10000:
                ++outcomes[1];
                break;
            case -10001:
                ++outcomes[2];
                break;
            case -10003:
                ++outcomes[3];
                break;
            default:
                FAIL() << "result " << rc;
        }
    }
    // Both kinds of failure must turn up, which shows that the edits really reach the decoder.
    EXPECT_GT(outcomes[1], 0);
    EXPECT_GT(outcomes[3], 0);
}

TEST(MessageFuzz, RandomBytesOnTheWireEndInAStreamError) {
    std::mt19937 random(99);
    const std::u16string header = u":length{";
    for (int round = 0; round < 150; ++round) {
        msgtest::Loopback l;
        std::vector<uint8_t> bytes;
        // Every third round has no prefix. The others start with 0 to 8 whole units of ":length{",
        // so some get as far as the digits.
        if (round % 3 != 0) bytes = msgtest::bigEndian(header.substr(0, random() % (header.size() + 1)));
        size_t extra = random() % 64;
        for (size_t i = 0; i < extra; ++i) {
            uint8_t b = static_cast<uint8_t>(random());
            // The prefix has an even number of bytes, so zeroing every other byte from the first
            // gives units from 0 to 255.
            if (round % 2 == 0 && i % 2 == 0) b = 0;  // plausible UTF-16 high bytes
            bytes.push_back(b);
        }
        if (!bytes.empty()) l.client.sendAll(bytes.data(), bytes.size());
        // The close ends any read that still waits for the rest of a frame.
        l.client.close();
        OKR_MessageDispatcher d;
        int32_t rc = 0;
        ASSERT_NO_THROW(rc = d.dispatch(l.server.fd()));
        EXPECT_TRUE(rc == -10000 || rc == -10001 || rc == -10003) << rc;
    }
}

}  // namespace
