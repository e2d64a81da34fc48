/*
 * Checks that 16, 32 and 64 bit integers are written, read and appended in both byte orders with
 * exactly the expected bytes. The writing tests turn their output into hex text, so a failure
 * shows the bytes in memory order whatever the byte order of the machine. The reading tests start
 * from fixed byte arrays, and the last one covers the variants that check a length and report
 * failure.
 */
#include "platform/os/byte-order.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using namespace kvz::bytes;

std::string hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // The upper four bits come first, so the byte 0xfe becomes "fe".
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string hex(const std::string& s) {
    return hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(ByteOrder, PutWritesGoldenBytes) {
    // One buffer serves every width; each check looks at just the bytes of the latest write, so
    // leftovers behind them do not matter.
    std::array<unsigned char, 8> b{};
    putLE16(b.data(), 0x0102);
    EXPECT_EQ(hex(b.data(), 2), "0201");
    putBE16(b.data(), 0x0102);
    EXPECT_EQ(hex(b.data(), 2), "0102");
    putLE32(b.data(), 0x01020304u);
    EXPECT_EQ(hex(b.data(), 4), "04030201");
    putBE32(b.data(), 0x01020304u);
    EXPECT_EQ(hex(b.data(), 4), "01020304");
    putLE64(b.data(), 0x0102030405060708ull);
    EXPECT_EQ(hex(b.data(), 8), "0807060504030201");
    putBE64(b.data(), 0x0102030405060708ull);
    EXPECT_EQ(hex(b.data(), 8), "0102030405060708");
}

TEST(ByteOrder, GetReadsHighBytesUnsigned) {
    // The top bit is set in every byte. If one were widened as a signed char, its sign would spill
    // into the higher bytes and spoil the result.
    const unsigned char b[8] = {0xff, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0x80};
    EXPECT_EQ(getLE16(b), 0xfeffu);
    EXPECT_EQ(getBE16(b), 0xfffeu);
    EXPECT_EQ(getLE32(b), 0xfcfdfeffu);
    EXPECT_EQ(getBE32(b), 0xfffefdfcu);
    EXPECT_EQ(getLE64(b), 0x80f9fafbfcfdfeffull);
    EXPECT_EQ(getBE64(b), 0xfffefdfcfbfaf980ull);
}

TEST(ByteOrder, AppendGrowsTheString) {
    // The existing "x" must survive as the leading 78, which shows that the calls add at the end
    // and do not overwrite.
    std::string s = "x";
    appendLE16(s, 0x0102);
    appendLE32(s, 0x01020304u);
    appendLE64(s, 0x0102030405060708ull);
    appendBE16(s, 0x0102);
    appendBE32(s, 0x01020304u);
    appendBE64(s, 0x0102030405060708ull);
    EXPECT_EQ(hex(s),
              "78"
              "0201"
              "04030201"
              "0807060504030201"
              "0102"
              "01020304"
              "0102030405060708");
}

TEST(ByteOrder, ReadChecksBounds) {
    const unsigned char b[6] = {1, 2, 3, 4, 5, 6};
    uint32_t v = 99;
    // Offset 2 plus 4 bytes ends exactly at the length 6, the last position that fits.
    EXPECT_TRUE(readLE32(b, 6, 2, v));
    EXPECT_EQ(v, 0x06050403u);
    EXPECT_TRUE(readBE32(b, 6, 0, v));
    EXPECT_EQ(v, 0x01020304u);
    v = 99;
    // Offset 3 would need 7 bytes, and offset 7 lies past the end. A refused read leaves the
    // output alone, so v is still 99 afterwards.
    EXPECT_FALSE(readLE32(b, 6, 3, v));
    EXPECT_FALSE(readBE32(b, 6, 7, v));
    // In plain size_t arithmetic SIZE_MAX + 4 is 3, which would pass a simple comparison with 6.
    EXPECT_FALSE(readLE32(b, 6, SIZE_MAX, v));  // no wrap-around of offset + width
    EXPECT_EQ(v, 99u);
    uint16_t w = 7;
    EXPECT_TRUE(readLE16(b, 6, 4, w));
    EXPECT_EQ(w, 0x0605u);
    EXPECT_FALSE(readBE16(b, 6, 5, w));
    uint64_t q = 7;
    EXPECT_FALSE(readLE64(b, 6, 0, q));
    EXPECT_FALSE(readBE64(b, 6, 0, q));
    EXPECT_EQ(q, 7u);
}

}  // namespace
