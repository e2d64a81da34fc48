#include "framework/text/wide.h"

#include <gtest/gtest.h>

#include <string>

namespace kvz {
namespace {

const std::string kAllBytes = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
}();

TEST(Wide, WidenAndNarrowAreByteByByte) {
    const std::u16string w = widen(kAllBytes);
    ASSERT_EQ(w.size(), 256u);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(w[static_cast<std::size_t>(b)], static_cast<char16_t>(b));
    EXPECT_EQ(narrow(w), kAllBytes);
    EXPECT_EQ(narrow(u"A\u20AC\u0141"), std::string("A\xAC\x41"));  // low byte only
}

struct MultibyteCase {
    std::u16string wide;
    std::string bytes;
};

TEST(Wide, MultibyteFormWritesUnitsAboveFFAsUtf8) {
    const MultibyteCase cases[] = {
        {u"plain", "plain"},
        {u"caf\u00E9", "caf\xE9"},
        {u"\u0100", "\xC4\x80"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},             // a surrogate pair as one code point
        {std::u16string(1, u'\xD800'), "\xED\xA0\x80"},  // a lone surrogate as its own unit
        {std::u16string{u'\xDC00', u'x'}, "\xED\xB0\x80x"},
        {u"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toMultibyte(c.wide), c.bytes);
        EXPECT_EQ(fromMultibyte(c.bytes), c.wide);
    }
}

TEST(Wide, EveryByteStringSurvivesTheMultibyteRoundTrip) {
    const std::string names[] = {
        kAllBytes,
        "\xC3\xA9 utf8 name",        // a sequence for a value <= 0xFF stays two units
        "\xC0\x80 overlong",         // not shortest form: bytes kept
        "\xED\xA0\x80\xED\xB0\x80",  // two surrogate forms in a row: not our output, kept exactly
        "\xE2\x82",                  // truncated sequence
        "\xF4\x90\x80\x80",          // above U+10FFFF
    };
    for (const auto& n : names) EXPECT_EQ(toMultibyte(fromMultibyte(n)), n);
    EXPECT_EQ(fromMultibyte("\xC3\xA9"), u"\u00C3\u00A9");
}

TEST(Wide, Utf8ForTheJavaSide) {
    EXPECT_EQ(toUtf8(u"caf\u00E9 \u20AC \U0001F600"), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(fromUtf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), u"caf\u00E9 \u20AC \U0001F600");
    EXPECT_EQ(toUtf8(std::u16string{u'a', u'\xD800', u'b'}),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(fromUtf8("a\xFF"
                       "b"),
              u"a\uFFFDb");
    EXPECT_EQ(fromUtf8("\xE2\x82"), u"\uFFFD");
    EXPECT_EQ(fromUtf8("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogates are ill-formed
}

}  // namespace
}  // namespace kvz
