/*
 * Checks the conversions between text and numbers against fixed tables. Each parsing row runs
 * through the narrow and the widened text, which must agree on the value and on how many
 * characters were used. Out-of-range integers are clamped rather than refused, and text without a
 * number gives 0 with nothing used.
 */
#include "framework/text/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "framework/text/wide.h"

namespace kvz {
namespace {

struct IntCase {
    const char* text;
    int32_t asInt;
    uint32_t asUint;
    // Counts leading blanks and the sign too: five blanks, the plus and 17 make 8. Without digits
    // it is 0, even if blanks or a sign were passed.
    std::size_t used;
};

TEST(Numbers, ThirtyTwoBitConversions) {
    // A minus wraps the unsigned result, so -2147483649 gives 2147483647, but a magnitude above 32
    // bits gives 4294967295 whatever the sign. Clamped input is still used up to its last digit.
    const IntCase cases[] = {
        {"0", 0, 0, 1},
        {"42", 42, 42, 2},
        {"  \t\r\n+17", 17, 17, 8},
        {"-1", -1, 4294967295u, 2},
        {"2147483647", INT32_MAX, 2147483647u, 10},
        {"2147483648", INT32_MAX, 2147483648u, 10},
        {"4294967295", INT32_MAX, 4294967295u, 10},
        {"4294967296", INT32_MAX, 4294967295u, 10},
        {"-2147483648", INT32_MIN, 2147483648u, 11},
        {"-2147483649", INT32_MIN, 2147483647u, 11},
        {"-4294967296", INT32_MIN, 4294967295u, 11},
        {"99999999999999999999999", INT32_MAX, 4294967295u, 23},
        {"12abc", 12, 12, 2},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {"-", 0, 0, 0},
        {" - 5", 0, 0, 0},
        {"0x10", 0, 0, 1},
    };
    for (const auto& c : cases) {
        // No row uses 99 characters, so a parser that leaves the count unset fails the first
        // check.
        std::size_t used = 99;
        EXPECT_EQ(parseInt32(std::string_view(c.text), &used), c.asInt) << c.text;
        EXPECT_EQ(used, c.used) << c.text;
        EXPECT_EQ(parseUint32(std::string_view(c.text)), c.asUint) << c.text;
        EXPECT_EQ(parseInt32(widen(c.text)), c.asInt) << c.text;
        EXPECT_EQ(parseUint32(widen(c.text), &used), c.asUint) << c.text;
        EXPECT_EQ(used, c.used) << c.text;
    }
    // A digit-like unit above the ASCII range is not a digit.
    EXPECT_EQ(parseInt32(u"1\uFF12"), 1);
    // The low byte of U+0131 is 0x31, the digit 1, so cutting units down to bytes would wrongly
    // give 1.
    EXPECT_EQ(parseInt32(u"\u0131"), 0);
}

TEST(Numbers, Doubles) {
    struct Case {
        const char* text;
        double value;
        std::size_t used;
    } const cases[] = {
        {"12.3", 12.3, 4}, {" -0.5x", -0.5, 5}, {"1e3", 1000.0, 3}, {"+.25", 0.25, 4},
        {"12,5", 12.0, 2}, {"", 0.0, 0},        {"abc", 0.0, 0},    {"7.", 7.0, 2},
    };
    for (const auto& c : cases) {
        std::size_t used = 99;
        EXPECT_EQ(parseDouble(std::string_view(c.text), &used), c.value) << c.text;
        EXPECT_EQ(used, c.used) << c.text;
        EXPECT_EQ(parseDouble(widen(c.text), &used), c.value) << c.text;
        EXPECT_EQ(used, c.used) << c.text;
    }
    EXPECT_TRUE(std::isinf(parseDouble("1e999")));
    EXPECT_TRUE(std::isinf(parseDouble("-inf")));
    EXPECT_TRUE(std::isnan(parseDouble(u"nan")));
    EXPECT_EQ(parseDouble(u"3.5\u00B2"), 3.5);
}

TEST(Numbers, TextForms) {
    EXPECT_EQ(toDecimal(-9000000000LL), "-9000000000");
    EXPECT_EQ(toDecimal(18446744073709551615ULL), "18446744073709551615");
    EXPECT_EQ(toWideDecimal(-1LL), u"-1");
    EXPECT_EQ(toWideDecimal(0ULL), u"0");
    EXPECT_EQ(toFixed(12.34, 1), "12.3");
    EXPECT_EQ(toFixed(0.0, 1), "0.0");
    // An exact tie goes to the even digit, hence -2 and not -3.
    EXPECT_EQ(toFixed(-2.5, 0), "-2");
    EXPECT_EQ(toFixed(1e20, 2), "100000000000000000000.00");
}

}  // namespace
}  // namespace kvz
