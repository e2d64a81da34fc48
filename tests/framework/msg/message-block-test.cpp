/*
 * Pins the wire text of message blocks and reads it back. Values are appended with << and taken
 * with >> in the same order, each as a keyword with braces, while a cursor moves along the
 * received text. Reading the wrong kind of value and reading damaged text are separate failures
 * with their own exceptions and error numbers, 100 and 101. Later tests build on this with lists,
 * parts that are blocks themselves, and whole messages with their fixed header.
 */
#include "framework/msg/message-block.h"

#include <gtest/gtest.h>

#include <climits>

#include "framework/msg/list-part.h"
#include "framework/msg/message.h"
#include "framework/text/wide.h"

namespace {

// Converting to UTF-8 lets results be compared with narrow literals and printed legibly when a
// check fails.
std::string n(std::u16string_view w) {
    return kvz::toUtf8(w);
}

// A block holding one received text, read from just behind its opening.
OKR_MessageBlock received(std::u16string_view body) {
    // The body needs no closing brace, since the reads in these tests can stop at the last value.
    OKR_MessageBlock b(u"b");
    b.setReceivedText(u":b{" + std::u16string(body));
    return b;
}

TEST(MessageBlock, WritesEveryValueForm) {
    OKR_MessageBlock b(u"b");
    b << int32_t{-5} << uint32_t{4294967295u} << OKR_Long{2147483647} << OKR_ULong{4294967295u} << 12.34
      << 0.0 << u"" << u"a{b}\n:c" << true << false << endBlock;
    // An unsigned int is written in signed form, so 4294967295 becomes -1, while an unsigned long
    // keeps its digits. Doubles are cut to one decimal. Text is not escaped, so its braces and
    // line feed appear as they are, and }:tend{} marks its end.
    EXPECT_EQ(n(b.getText()),
              ":b{:int{-5}:uint{-1}:long{2147483647}:ulong{4294967295}:double{12.3}:double{0.0}"
              ":text{}:tend{}:text{a{b}\n:c}:tend{}:bool{true}:bool{false}}");
}

TEST(MessageBlock, ReadsBackWhatItWrote) {
    OKR_MessageBlock w(u"b");
    std::u16string odd = u"x}:tend{y";  // one character short of the terminator
    w << int32_t{INT32_MIN} << uint32_t{4294967295u} << OKR_Long{-7} << OKR_ULong{4000000000u} << -2.25 << odd
      << u"\U0001F600 \u20AC" << true;
    // Dropping three characters removes the opening :b{, which received puts in front again.
    OKR_MessageBlock r = received(w.getText().substr(3));
    int32_t i;
    uint32_t u;
    OKR_Long l;
    OKR_ULong ul;
    double d;
    std::u16string t1, t2;
    r >> i >> u >> l >> ul >> d >> t1 >> t2;
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(l.value, -7);
    EXPECT_EQ(ul.value, 4000000000u);
    EXPECT_EQ(d, -2.2);  // one decimal travels; -2.25 rounds to even
    EXPECT_EQ(t1, odd);
    EXPECT_EQ(t2, u"\U0001F600 \u20AC");
    EXPECT_TRUE(r.readBool());
    // The writer never closed its block, so after the last value the cursor must stand exactly at
    // the end of the text.
    EXPECT_EQ(r.getCursor(), r.getText().size());
}

// Out-of-range numbers are clamped: 2147483648 becomes 2147483647. For :uint the text is read as a
// signed number first, so 4294967295 is clamped too, while -1 gives 4294967295. Leading blanks are
// skipped, reading stops at the first character that is not a digit, and no digits give 0. For
// bool, TRUE does not count as true.
TEST(MessageBlock, ConvertsValueTextsAsThe32BitConversionsDo) {
    struct Case {
        const char16_t* text;
        int64_t expected;
    } cases[] = {
        {u":int{2147483648}", 2147483647},
        {u":int{-99999999999}", INT32_MIN},
        {u":uint{4294967295}", 2147483647},
        {u":uint{-1}", 4294967295},
        {u":long{3000000000}", 2147483647},
        {u":ulong{4294967296}", 4294967295},
        {u":ulong{-1}", 4294967295},
        {u":int{  42xyz}", 42},
        {u":int{}", 0},
        {u":int{+17}", 17},
        {u":double{12.34}", 0},
        {u":bool{TRUE}", 0},
        {u":bool{true}", 1},
    };
    for (const Case& c : cases) {
        OKR_MessageBlock r = received(c.text);
        std::u16string_view t(c.text);
        // This stays 0 for the double case, whose table entry is 0 as well; the real value is
        // compared inside its branch.
        int64_t got = 0;
        if (t.starts_with(u":int")) {
            int32_t v;
            r >> v;
            got = v;
        } else if (t.starts_with(u":uint")) {
            uint32_t v;
            r >> v;
            got = v;
        } else if (t.starts_with(u":long")) {
            OKR_Long v;
            r >> v;
            got = v.value;
        } else if (t.starts_with(u":ulong")) {
            OKR_ULong v;
            r >> v;
            got = v.value;
        } else if (t.starts_with(u":double")) {
            double v;
            r >> v;
            EXPECT_DOUBLE_EQ(v, 12.34);
        } else {
            got = r.readBool();
        }
        EXPECT_EQ(got, c.expected) << n(c.text);
    }
}

TEST(MessageBlock, TextContainingTheTerminatorIsCutThere) {
    OKR_MessageBlock w(u"b");
    w << u"ab}:tend{}cd" << int32_t{1};
    OKR_MessageBlock r = received(w.getText().substr(3));
    std::u16string t;
    r >> t;
    EXPECT_EQ(t, u"ab");
    int32_t v;
    // The cursor now stands at cd, the rest of the cut text, so the next read finds no :int there
    // and reports a wrong kind.
    EXPECT_THROW(r >> v, OKR_IllegalParameterException);
}

TEST(MessageBlock, WrongTypeRecordsError100OnceAndThrows) {
    struct Case {
        const char16_t* text;
        int kind;  // 0 int, 1 uint, 2 text, 3 ulong
        const char* expected;
        const char* parsed;
        const char* error;
    } cases[] = {
        {u":text{x}:tend{}", 0, ":int", ":tex", "Error: parameter is not an integer value. Keyword = :tex"},
        {u":int{5}", 1, ":uint", ":int{",
         "Error: parameter is not an unsigned integer value. Keyword = :int{"},
        {u":uint{5}", 0, ":int", ":uin", "Error: parameter is not an integer value. Keyword = :uin"},
        {u":int{5}", 2, ":text", ":int{", "Error: parameter is not a string value. Keyword = :int{"},
        {u":long{5}", 3, ":ulong", ":long{",
         "Error: parameter is not an unsigned long value. Keyword = :long{"},
    };
    for (const Case& c : cases) {
        OKR_MessageBlock r = received(c.text);
        // A failed read must leave the cursor where it was, so the position is kept here for the
        // check after the exception.
        size_t cursor = r.getCursor();
        try {
            int32_t i;
            uint32_t u;
            std::u16string t;
            OKR_ULong ul;
            if (c.kind == 0) r >> i;
            if (c.kind == 1) r >> u;
            if (c.kind == 2) r >> t;
            if (c.kind == 3) r >> ul;
            ADD_FAILURE() << "no exception for " << n(c.text);
        } catch (const OKR_IllegalParameterException& e) {
            EXPECT_EQ(n(e.getExpected()), c.expected);
            // The parsed part is as long as the expected keyword. For :uint (5 characters) the
            // text :int{5} gives :int{, and for :int (4) the text :uint{5} gives :uin.
            EXPECT_EQ(n(e.getParsed()), c.parsed);
        }
        EXPECT_EQ(r.getCursor(), cursor);
        std::u16string text;
        EXPECT_EQ(r.getLastError(text), 100);
        EXPECT_EQ(n(text), c.error);
        // Fetching the error also clears it, so the second call returns 0.
        EXPECT_EQ(r.getLastError(), 0);
    }
}

// These texts break off or are malformed, which must be a stream error and not a wrong kind. Even
// :in, a mere beginning of :int, counts as broken off. A list may also announce more parts than
// follow, such as 1000 with a single one present.
TEST(MessageBlock, BrokenTextsFailAsStreamErrors) {
    const char16_t* cases[] = {
        u":int{5",
        u":text{abc}",
        u":int}",
        u":in",
        u"",
        u":text}:tend{}",
        u":base64{TWF}",
        u":list{:parts{:int{-1}}}",
        u":list{:parts{:int{1000}}:part{:int{1}}}",
        u":list{:parts{:int{1}}",
        u":list{:pa",
    };
    for (const char16_t* text : cases) {
        OKR_MessageBlock r = received(text);
        try {
            std::u16string_view t(text);
            if (t.starts_with(u":list")) {
                // Either of the two list calls may throw, depending on whether the count or the
                // parts are damaged, and the test accepts both.
                r.readListCount();
                std::vector<int32_t> v;
                r.readList(v);
            } else if (t.starts_with(u":text")) {
                std::u16string s;
                r >> s;
            } else if (t.starts_with(u":base64")) {
                r.readBase64();
            } else {
                int32_t v;
                r >> v;
            }
            ADD_FAILURE() << "no exception for " << n(text);
        } catch (const OKR_MessageStreamException&) {
            EXPECT_EQ(r.getLastError(), 101) << n(text);
        } catch (const OKR_IllegalParameterException&) {
            ADD_FAILURE() << "wrong-type exception for " << n(text);
        }
    }
    OKR_MessageBlock atEnd = received(u"");
    EXPECT_THROW(atEnd >> endBlock, OKR_MessageStreamException);
}

TEST(MessageBlock, BytesValuesRoundTripAndRespectTheBuffer) {
    std::vector<uint8_t> data(130);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(255 - i);
    OKR_MessageBlock w(u"b");
    w.writeBase64(data.data(), data.size());
    std::u16string text = w.getText();
    EXPECT_EQ(text.substr(0, 11), u":b{:base64{");
    // The bytes are written with line breaks, so 130 bytes become lines of 57, 57 and 16, and the
    // last line feed stands before the closing brace.
    EXPECT_EQ(text.substr(text.size() - 2), u"\n}");
    OKR_MessageBlock r = received(text.substr(3));
    EXPECT_EQ(r.readBase64(), data);
    OKR_MessageBlock small = received(text.substr(3));
    // One byte less than the data needs, so the read has to throw instead of writing past the end
    // or shortening the result.
    uint8_t buffer[129];
    EXPECT_THROW(small.readBase64(buffer, sizeof buffer), OKR_MessageStreamException);
    OKR_MessageBlock fits = received(text.substr(3));
    uint8_t big[200];
    // The result is the number of decoded bytes, not the size of the buffer.
    EXPECT_EQ(fits.readBase64(big, sizeof big), 130u);
}

TEST(MessageBlock, FreshBlockHoldsItsOpening) {
    OKR_MessageBlock list(u"list");
    EXPECT_EQ(list.getText(), u":list{");
    EXPECT_EQ(list.getCursor(), 6u);
    EXPECT_EQ(list.getKeyword(), u":list");
    OKR_MessageBlock parent(u"p");
    // Inserting a block copies its text as it stands. The list was not closed, so the parent's
    // text does not close it either.
    parent << list;
    EXPECT_EQ(parent.getText(), u":p{:list{");
}

TEST(MessageBlock, ValueListsHaveTheirWireFormAndReadBack) {
    OKR_MessageBlock w(u"b");
    w.writeList(std::vector<int32_t>{5, 7});
    // Each element is wrapped in its own :part block behind the count. The final brace closes the
    // list, while block b remains open.
    EXPECT_EQ(n(w.getText()), ":b{:list{:parts{:int{2}}:part{:int{5}}:part{:int{7}}}");
    w.writeList(std::vector<int32_t>{});
    w.writeList(std::vector<OKR_Long>{{-1}, {3}});
    w.writeList(std::vector<double>{1.25, 2.0});
    w.writeList(std::vector<std::u16string>{u"a}", u""});
    OKR_MessageBlock r = received(w.getText().substr(3));
    std::vector<int32_t> ints, none;
    std::vector<OKR_Long> longs;
    std::vector<double> doubles;
    std::vector<std::u16string> texts;
    // Each list is read in two steps, first the count and then the elements. An empty list needs
    // both steps too, or the cursor would not reach the next list.
    EXPECT_EQ(r.readListCount(), 2);
    r.readList(ints);
    EXPECT_EQ(r.readListCount(), 0);
    r.readList(none);
    r.readListCount();
    r.readList(longs);
    r.readListCount();
    r.readList(doubles);
    r.readListCount();
    r.readList(texts);
    EXPECT_EQ(ints, (std::vector<int32_t>{5, 7}));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(longs, (std::vector<OKR_Long>{{-1}, {3}}));
    // One decimal travels, and the tie 1.25 rounds to the even digit, giving 1.2.
    EXPECT_EQ(doubles, (std::vector<double>{1.2, 2.0}));
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"a}", u""}));
    EXPECT_EQ(r.getCursor(), r.getText().size());
}

// A part with two fields. Its encode begins with beginEncode, which restarts the text, and its
// decode reads the fields in the same order and takes the closing brace as well.
struct PairPart : OKR_ListPart {
    int32_t a = 0;
    std::u16string b;
    void encode() override {
        beginEncode();
        *this << a << b << endBlock;
    }
    void decode() override { *this >> a >> b >> endBlock; }
};

TEST(MessageBlock, PartListsWriteEachPartAsItsOwnBlock) {
    std::vector<PairPart> parts(2), none;
    parts[0].a = 1;
    parts[0].b = u"x";
    parts[1].a = 2;
    OKR_MessageBlock w(u"b");
    w.writeListParts(none);
    EXPECT_EQ(n(w.getText()), ":b{:list{:parts{:int{0}}}");
    w.writeListParts(parts);
    w.writeList(parts);  // the same writer; encoding a part again restarts its text
    OKR_MessageBlock r = received(w.getText().substr(3));
    std::vector<PairPart> got;
    EXPECT_EQ(r.readListCount(), 0);
    r.readListParts(got);
    EXPECT_TRUE(got.empty());
    // The second round reads into a vector that already holds two parts. The size stays 2, so
    // reading replaces the old contents instead of appending.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(r.readListCount(), 2);
        r.readListParts(got);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].a, 1);
        EXPECT_EQ(got[0].b, u"x");
        EXPECT_EQ(got[1].a, 2);
        EXPECT_EQ(got[1].b, u"");
    }
}

// Sets its type in the constructor and adds one integer to the body. The fixed part must come
// first in both directions, and the two endBlock marks close the body and then the message.
class OneInt : public OKR_Message {
  public:
    int32_t value = 0;
    OneInt() { header().setType(111); }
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

TEST(Message, GoldenTexts) {
    OneInt one;
    one.encode();
    const char* golden111 =
        ":message{:version{:int{1}}:header{:version{:int{1}}:type{:int{111}}:subtype{:int{0}}}:pinfo{:"
        "version{:"
        "int{1}}:pid{:int{0}}:jid{:int{0}}}:body{:version{:int{1}}:int{0}}}";
    EXPECT_EQ(n(one.getText()), golden111);
    // Encoding twice must give the same text, which shows that the second call starts over and
    // does not append.
    one.encode();
    EXPECT_EQ(n(one.getText()), golden111);

    // The base class alone writes a complete message: its body holds just the version, and its
    // blocks are closed without any endBlock here.
    OKR_Message empty;
    empty.header().setType(203);
    empty.encode();
    EXPECT_EQ(n(empty.getText()),
              ":message{:version{:int{1}}:header{:version{:int{1}}:type{:int{203}}:subtype{:int{0}}}:pinfo{:"
              "version{:"
              "int{1}}:pid{:int{0}}:jid{:int{0}}}:body{:version{:int{1}}}}");
}

TEST(Message, DecodesThroughAReceivedBlock) {
    OneInt sent;
    sent.value = -42;
    sent.header().setSubtype(3);
    sent.processInfo().setPid(77);
    sent.encode();
    OKR_MessageBlock block(u"message");
    block.setReceivedText(sent.getText());
    // The cursor starts behind :message{, which is 9 characters long.
    EXPECT_EQ(block.getCursor(), 9u);
    OKR_MessageVersion version;
    OKR_MessageHeader header;
    block >> version >> header;
    EXPECT_EQ(header.getType(), 111);
    EXPECT_EQ(header.getSubtype(), 3);
    // Reading version and header has moved the cursor into the message. It must go back behind the
    // opening, because decode reads these two again and would otherwise meet the process data
    // where it expects the version.
    block.skipOpening();
    OneInt got;
    block.decodeMessage(got);
    EXPECT_EQ(got.value, -42);
    EXPECT_EQ(got.processInfo().getPid(), 77);
    EXPECT_EQ(block.getCursor(), block.getText().size());
}

TEST(Message, CopiesAreIndependent) {
    OneInt a;
    a.value = 1;
    a.encode();
    // The copy is made after encoding, so it takes over text as well as value. Changing and
    // encoding the copy must leave the first message as it was.
    OneInt b = a;
    b.value = 2;
    b.encode();
    EXPECT_NE(a.getText(), b.getText());
    EXPECT_EQ(a.value, 1);
}

}  // namespace
