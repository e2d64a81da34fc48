// Base64 (the standard alphabet with "=" padding) for the bytes values of the message text.
//
// Stateless; every function is thread-safe. Decoding never writes outside its result: a text with a
// character outside the alphabet or an incomplete group is refused as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class OKR_Base64Encoder {
  public:
    // Bytes taken per line when line breaks are on (76 characters per full line).
    static constexpr size_t kLineBytes = 57;

    // Base64 text of the bytes. With lineBreaks == 1 a line feed follows every 57 input bytes and
    // the last line; any other value writes no line feed. No input gives an empty text.
    std::u16string encode(const uint8_t* bytes, size_t length, uint8_t lineBreaks) const;

    // Appends the bytes of text to out; CR and LF are skipped. A line of more than 76 characters
    // prints "Line length exceeded." to standard output and is decoded anyway. Returns false, with
    // out unchanged, for a character outside the alphabet, a misplaced "=" or an incomplete group.
    bool decode(std::u16string_view text, std::vector<uint8_t>& out) const;

    // One group: up to three bytes to four characters (padded), and back. decodeGroup returns the
    // number of bytes (1 to 3), or 0 when the group is not valid.
    static void encodeGroup(const uint8_t* bytes, size_t count, char16_t out[4]);
    static size_t decodeGroup(const char16_t in[4], uint8_t out[3]);
};
