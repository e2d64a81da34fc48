/*
 * Checks the keyed password scramble: one known result, then the properties callers can rely on.
 * Applying it twice with the same key restores the text, the length stays the same, and a non-zero
 * byte never becomes zero, so the result can be held as a zero-terminated string.
 */
#include "framework/text/password-scramble.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes ints so that values above 0x7f and embedded zeros can be listed without narrowing errors
// or a cut at the first zero.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(PasswordScramble, KnownForm) {
    EXPECT_EQ(kvz::scramblePassword("secret1", kvz::kDefaultScrambleKey),
              bytes({0xd9, 0xf2, 0xf8, 0xbc, 0x17, 0x03, 0x42}));
    // An empty key is the default key.
    EXPECT_EQ(kvz::scramblePassword("secret1", ""),
              kvz::scramblePassword("secret1", kvz::kDefaultScrambleKey));
    EXPECT_EQ(kvz::scramblePassword("", "abc"), "");
}

TEST(PasswordScramble, SelfInverseAndNeverZeroOverEveryByte) {
    // Every non-zero byte at every position of keys of several lengths, including key bytes 0xff.
    const std::string keys[] = {std::string(kvz::kDefaultScrambleKey), "x", bytes({0xff, 0x01, 0x80})};
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        // Runs past two full key lengths, so the key has to repeat: a key of 3 bytes is tried at
        // positions 0 to 6.
        for (std::size_t position = 0; position < 2 * key.size() + 1; ++position) {
            for (int b = 1; b <= 255; ++b) {
                std::string text(position + 1, 'a');
                text[position] = static_cast<char>(b);
                const std::string once = kvz::scramblePassword(text, key);
                ASSERT_EQ(once.size(), text.size());
                ASSERT_NE(once[position], '\0') << "byte " << b << " at " << position;
                ASSERT_EQ(kvz::scramblePassword(once, key), text) << "byte " << b << " at " << position;
            }
        }
    }
}

TEST(PasswordScramble, ZeroBytesStay) {
    const std::string text = bytes({'a', 0, 'b'});
    EXPECT_EQ(kvz::scramblePassword(text, "key")[1], '\0');
}

// A missing value and an empty one both fall back to the built-in key.
TEST(PasswordScramble, KeyOfARegistryValue) {
    EXPECT_EQ(kvz::scrambleKeyFrom(std::nullopt), "KVZ-zuq-4711");
    EXPECT_EQ(kvz::scrambleKeyFrom(std::string()), "KVZ-zuq-4711");
    EXPECT_EQ(kvz::scrambleKeyFrom(std::string("site-key")), "site-key");
}

}  // namespace
