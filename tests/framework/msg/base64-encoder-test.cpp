/*
 * Checks the Base64 encoder against known texts, then feeds its output back through decode. The
 * encoder takes raw bytes and a flag and gives a char16_t string, so the expected narrow literals
 * are widened before comparing. With flag 1 the text is broken into lines, and decode must accept
 * such text with either kind of line end. Two tests capture standard output because decode reports
 * an overlong line there while still succeeding.
 */
#include "framework/msg/base64-encoder.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// The bytes start 11, 48, 85 and wrap modulo 256. Because 37 is odd, 256 neighbouring bytes are
// all different, so a lost or swapped group shows up in a comparison.
std::vector<uint8_t> bytesOf(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
    return v;
}

std::u16string w(const char* s) {
    return std::u16string(s, s + std::char_traits<char>::length(s));
}

// Flag 2 gives the same text as flag 0, so a flag other than zero does not by itself add a line
// feed. Empty input stays empty even with flag 1.
TEST(Base64Encoder, EncodesGroupsPaddingAndLines) {
    OKR_Base64Encoder b64;
    struct Case {
        std::string input;
        uint8_t flag;
        const char* expected;
    } cases[] = {
        {"Man", 0, "TWFu"}, {"Man", 1, "TWFu\n"}, {"Ma", 0, "TWE="},  {"M", 0, "TQ=="},
        {"", 0, ""},        {"", 1, ""},          {"Man", 2, "TWFu"},
    };
    for (const Case& c : cases) {
        auto* p = reinterpret_cast<const uint8_t*>(c.input.data());
        EXPECT_EQ(b64.encode(p, c.input.size(), c.flag), w(c.expected)) << c.input << " flag " << int(c.flag);
    }
}

TEST(Base64Encoder, BreaksLinesEvery57Bytes) {
    OKR_Base64Encoder b64;
    auto in57 = bytesOf(57);
    std::u16string line = b64.encode(in57.data(), 57, 1);
    // 57 bytes are 19 groups of three, which become 76 characters, and the line feed makes 77.
    ASSERT_EQ(line.size(), 77u);
    EXPECT_EQ(line.back(), u'\n');
    EXPECT_EQ(line.find(u'\n'), 76u);

    auto in58 = bytesOf(58);
    std::u16string two = b64.encode(in58.data(), 58, 1);
    // The 58th byte starts a second line: two characters, two padding signs and a line feed, hence
    // the extra 5.
    ASSERT_EQ(two.size(), 77u + 5u);
    EXPECT_EQ(two.substr(0, 76), line.substr(0, 76));
    EXPECT_EQ(two.substr(77, 2).size(), 2u);
    EXPECT_EQ(two.substr(79), u"==\n");
}

TEST(Base64Encoder, DecodesAcrossLineBreaksAndPadding) {
    OKR_Base64Encoder b64;
    auto data = bytesOf(100);
    std::u16string text = b64.encode(data.data(), data.size(), 1);
    std::u16string crlf;
    for (char16_t c : text) {
        if (c == u'\n')
            crlf += u"\r\n";
        else
            crlf += c;
    }
    std::vector<uint8_t> a, b;
    ASSERT_TRUE(b64.decode(text, a));
    ASSERT_TRUE(b64.decode(crlf, b));
    EXPECT_EQ(a, data);
    EXPECT_EQ(b, data);

    std::vector<uint8_t> one, two;
    ASSERT_TRUE(b64.decode(u"TQ==", one));
    ASSERT_TRUE(b64.decode(u"TWE=", two));
    EXPECT_EQ(one, (std::vector<uint8_t>{'M'}));
    EXPECT_EQ(two, (std::vector<uint8_t>{'M', 'a'}));
}

TEST(Base64Encoder, OverlongLineIsReportedAndStillDecoded) {
    OKR_Base64Encoder b64;
    auto data = bytesOf(60);
    std::u16string text = b64.encode(data.data(), data.size(), 0);
    // 60 bytes give 80 characters on a single line, since flag 0 adds no break. That exceeds the
    // 76 of a full line.
    ASSERT_EQ(text.size(), 80u);
    std::vector<uint8_t> out;
    testing::internal::CaptureStdout();
    bool ok = b64.decode(text, out);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, data);
    EXPECT_EQ(printed, "Line length exceeded.\n");
}

TEST(Base64Encoder, RefusesWhatIsNotBase64) {
    OKR_Base64Encoder b64;
    const char16_t* bad[] = {u"TWF", u"TW=u", u"T===", u"TW*u", u"TWFu\nTQ", u"=AAA", u"TW\nFu"};
    for (size_t i = 0; i < std::size(bad); ++i) {
        // The vector starts with content so that the check below can tell an untouched output from
        // one that was cleared or partly filled before the refusal.
        std::vector<uint8_t> out{1, 2};
        EXPECT_FALSE(b64.decode(bad[i], out)) << "case " << i;
        EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));
    }
}

TEST(Base64Encoder, RoundTripsRandomBuffers) {
    OKR_Base64Encoder b64;
    std::mt19937 random(7);
    testing::internal::CaptureStdout();  // long lines without breaks are reported there
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 299, so empty input and each padding length can occur. The fixed
        // seed repeats the same buffers on each run, and round % 2 alternates between unbroken and
        // broken text.
        std::vector<uint8_t> data(random() % 300);
        for (auto& b : data) b = static_cast<uint8_t>(random());
        std::vector<uint8_t> out;
        ASSERT_TRUE(b64.decode(b64.encode(data.data(), data.size(), round % 2), out));
        ASSERT_EQ(out, data);
    }
    testing::internal::GetCapturedStdout();
}

}  // namespace
