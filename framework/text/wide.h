// Conversions between the system's wide text (UTF-16 code units in std::u16string) and narrow text.
//
// Three rules, kept apart because stored names depend on which one a caller uses:
//  - widen/narrow: byte by byte; narrowing keeps the low byte of each unit (lossy above 0xFF).
//  - toMultibyte/fromMultibyte: like widen/narrow, but units above 0xFF are written as UTF-8, so
//    every Linux file name, whatever its bytes, round-trips through wide text unchanged.
//  - toUtf8/fromUtf8: UTF-8 proper; used only where text crosses to the Java side.
// All functions are pure and thread-safe; none consults the process locale.
#pragma once

#include <string>
#include <string_view>

namespace kvz {

// Each byte becomes the unit of the same value (0x00-0xFF).
std::u16string widen(std::string_view text);

// Each unit becomes its low byte.
std::string narrow(std::u16string_view text);

// Units up to 0xFF become one byte of that value. Units above become UTF-8: a well-formed surrogate
// pair as the four-byte form of its code point, any other unit (a lone surrogate included) as the
// three-byte form of the unit itself.
std::string toMultibyte(std::u16string_view text);

// The inverse of toMultibyte as far as it can be: a well-formed, shortest-form UTF-8 sequence whose
// value is above 0xFF becomes that value's unit(s) (a three-byte form of a surrogate gives the lone
// surrogate back, except a high one directly followed by a low one, which toMultibyte never writes
// and whose bytes are kept); every other byte becomes the unit of the same value. So
// fromMultibyte(toMultibyte(w)) == w unless w itself holds units <= 0xFF that spell such a
// sequence, and toMultibyte(fromMultibyte(s)) == s for every byte string s.
std::u16string fromMultibyte(std::string_view text);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string toUtf8(std::u16string_view text);

// UTF-8 to UTF-16; an ill-formed sequence becomes U+FFFD per maximal invalid subpart.
std::u16string fromUtf8(std::string_view text);

}  // namespace kvz
