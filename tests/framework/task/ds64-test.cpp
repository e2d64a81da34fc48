/*
 * Checks the 64-bit type built from two 32-bit words against the compiler's own uint64_t. A native
 * value is split by make(), run through a ds64 function and joined again by ds64_value(), then
 * compared with the native result. Behaviour without a native counterpart, such as the overflow
 * flag, division by zero and refused text, is pinned with literal values instead.
 */
#include "framework/task/ds64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <string>

namespace {

// The hi word comes first in the struct: make(0x100000005) gives {1, 5}.
dsStruct64_t make(uint64_t v) {
    return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Every binary operation of the pair form against native 64-bit arithmetic.
struct PairCase {
    uint64_t a;
    uint64_t b;
};

// Unsigned arithmetic wraps modulo 2^64, so the overflowing rows have a defined native answer too:
// kMax + 1 is 0 and 0 - kMax is 1.
const PairCase kPairs[] = {
    {0, 0},
    {0, 1},
    {1, 0},
    {0xFFFFFFFFull, 1},   // carry out of the lo word
    {0x100000000ull, 1},  // borrow from the hi word
    {0x100000000ull, 0xFFFFFFFFull},
    {0x1234567890ABCDEFull, 0x0FEDCBA987654321ull},
    {kMax, 1},  // wraps around
    {0, kMax},  // borrow out of the hi word
    {kMax, kMax},
    {0x8000000000000000ull, 3},
    {1000000007ull * 1000000009ull, 1000000007ull},
    {0x00000001FFFFFFFFull, 0x00000000FFFFFFFFull},
    {12345678901234567890ull, 10},
    {7, 0x100000000ull},  // divisor larger than the dividend
};

TEST(Ds64, PairOperationsMatchNativeArithmetic) {
    for (const PairCase& c : kPairs) {
        SCOPED_TRACE(std::to_string(c.a) + " op " + std::to_string(c.b));
        const dsStruct64_t a = make(c.a), b = make(c.b);
        EXPECT_EQ(ds64_value(ds64_add(a, b)), c.a + c.b);
        EXPECT_EQ(ds64_value(ds64_sub(a, b)), c.a - c.b);
        // The 32-bit forms get just the lo word of b. For the row {0, kMax} that is 0xFFFFFFFF, so
        // the subtraction must still borrow from hi and give 0xFFFFFFFF00000001.
        EXPECT_EQ(ds64_value(ds64_add32(a, b.lo)), c.a + b.lo);
        EXPECT_EQ(ds64_value(ds64_sub32(a, b.lo)), c.a - b.lo);
        EXPECT_EQ(ds64_greater(a, b), c.a > c.b ? 1 : 0);
        int overflow = -1;
        EXPECT_EQ(ds64_value(ds64_multiply(a, b, &overflow)), c.a * c.b);
        // Native division by zero is undefined, so those rows are skipped here and a test of its
        // own covers the case.
        if (c.b != 0) {
            // No row has {9, 9} as its remainder, so a divide that failed to write rem would be
            // noticed.
            dsStruct64_t rem{9, 9};
            EXPECT_EQ(ds64_value(ds64_divide(a, b, &rem)), c.a / c.b);
            EXPECT_EQ(ds64_value(rem), c.a % c.b);
        }
    }
}

TEST(Ds64, ShiftsMatchNativeShifts) {
    const uint64_t values[] = {0, 1, 0x80000000ull, 0xFFFFFFFFull, 0x123456789ABCDEF0ull, kMax};
    for (uint64_t v : values) {
        // 31, 32 and 33 lie around the word boundary. At 0, moving bits across by 32 - n would
        // shift a word by its full width, which is undefined. The list stops at 63 because a
        // native shift by 64 is undefined as well.
        for (unsigned n : {0u, 1u, 5u, 31u, 32u, 33u, 63u}) {
            SCOPED_TRACE(std::to_string(v) + " shifted by " + std::to_string(n));
            dsStruct64_t l = make(v), r = make(v);
            ds64_shift_left(&l, n);
            ds64_shift_right(&r, n);
            EXPECT_EQ(ds64_value(l), v << n);
            EXPECT_EQ(ds64_value(r), v >> n);
        }
    }
}

TEST(Ds64, TextFormsMatchNativeText) {
    const uint64_t values[] = {0, 7, 9, 10, 4294967295ull, 4294967296ull, 12345678901234567890ull, kMax};
    for (uint64_t v : values) {
        SCOPED_TRACE(v);
        // The largest value, 18446744073709551615, has 20 digits, and the terminating zero makes
        // 21.
        char buf[21];
        ASSERT_EQ(ds64_to_string(make(v), buf, 10), buf);
        EXPECT_EQ(std::string(buf), std::to_string(v));
        EXPECT_EQ(ds64_value(ds64_from_string(std::to_string(v).c_str(), 10)), v);
    }
}

TEST(Ds64, TextEdges) {
    char buf[21] = "untouched";
    // Base 16 is refused with a null result, and the buffer must keep its old text.
    EXPECT_EQ(ds64_to_string(make(1), buf, 16), nullptr);
    EXPECT_STREQ(buf, "untouched");
    // The accepted rows are worked out by their base: octal 777 is 7*64 + 7*8 + 7 = 511, and
    // binary 101 is 4 + 1 = 5.
    struct {
        const char* text;
        int base;
        uint64_t value;
    } cases[] = {
        {"12a4", 10, 0},  // a letter makes the whole value 0
        {"-5", 10, 0},    {"", 10, 0},
        {"777", 8, 0777}, {"778", 8, 0},                    // 8 is no octal digit
        {"101", 2, 5},    {"18446744073709551616", 10, 0},  // one past the top wraps to 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ds64_value(ds64_from_string(c.text, c.base)), c.value);
    }
}

TEST(Ds64, ConstructionAndConversion) {
    EXPECT_EQ(ds64_value(ds64_from_low(5)), 5u);
    EXPECT_EQ(ds64_value(ds64_from_uint(0xFFFFFFFFu)), 0xFFFFFFFFull);
    EXPECT_EQ(ds64_value(ds64_from_high(3)), 3ull << 32);
    EXPECT_EQ(ds64_value(ds64_from_int64(int64_t{1} << 32)), 1ull << 32);
    EXPECT_EQ(ds64_value(ds64_from_int64(0x123456789ll)), 0x123456789ull);
    EXPECT_EQ(ds64_value(ds64_from_int64(-1)), 0xFFFFFFFFull);  // only the low word of a negative value
    // Hi counts units of 4294967296, so {1, 1} is 4294967297, small enough for a double to hold
    // exactly.
    EXPECT_EQ(ds64_to_double(dsStruct64_t{1, 1}), 4294967297.0);
    EXPECT_EQ(ds64_to_long(dsStruct64_t{0, 123}), 123);
    EXPECT_EQ(ds64_to_long(dsStruct64_t{2, 0xFFFFFFFF}), -1);  // low 32 bits of the truncated double
}

TEST(Ds64, MultiplyOverflowFlag) {
    int overflow = -1;
    // The product is 0xFFFFFFFE00000001, which still fits in 64 bits, so the flag must change from
    // -1 to 0.
    ds64_multiply(make(0xFFFFFFFFull), make(0xFFFFFFFFull), &overflow);
    EXPECT_EQ(overflow, 0);
    ds64_multiply(make(0x8000000000000000ull), make(3), &overflow);
    EXPECT_EQ(overflow, 1);  // the multiplier's second bit met a shifted-out top bit
    // With multiplier 1 no later bit needs the shifted-out top bit. The flag must also be cleared,
    // since the call before left it at 1.
    ds64_multiply(make(0x8000000000000000ull), make(1), &overflow);
    EXPECT_EQ(overflow, 0);
}

TEST(Ds64, DivisionByZeroReturnsWithoutHanging) {
    dsStruct64_t rem{0, 0};
    // The quotient is 0 and the whole dividend is left as the remainder.
    EXPECT_EQ(ds64_value(ds64_divide(make(42), make(0), &rem)), 0u);
    EXPECT_EQ(ds64_value(rem), 42u);
}

TEST(Ds64, StreamForm) {
    std::ostringstream os;
    // The text spells out hi times 2^32 plus lo, as 4*1024^3 is 2^32.
    os << dsStruct64_t{0, 7} << dsStruct64_t{1, 5};
    EXPECT_EQ(os.str(), "[dsStruct64_t=0*4*1024^3+7][dsStruct64_t=1*4*1024^3+5]");
}

}  // namespace
