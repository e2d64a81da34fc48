// Number text in the C locale, whatever locale the process has set.
//
// The parse functions follow the usual decimal conversions of C: leading white space (space, tab,
// CR, LF, VT, FF) is skipped, one optional sign is accepted, conversion stops at the first character
// that does not fit, and a text without digits gives 0. The integer forms are the 32-bit ones:
//  - parseInt32: an out-of-range value gives INT32_MAX or INT32_MIN.
//  - parseUint32: an out-of-range magnitude gives UINT32_MAX; a negative value is negated modulo
//    2^32, so "-1" gives 4294967295.
//  - parseDouble: decimal and exponent forms, "inf", "infinity" and "nan"; overflow gives +-HUGE_VAL.
// When `used` is given it receives the number of characters (units) that the number took, 0 when
// no number was found. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvz {

int32_t parseInt32(std::string_view text, std::size_t* used = nullptr);
int32_t parseInt32(std::u16string_view text, std::size_t* used = nullptr);

uint32_t parseUint32(std::string_view text, std::size_t* used = nullptr);
uint32_t parseUint32(std::u16string_view text, std::size_t* used = nullptr);

double parseDouble(std::string_view text, std::size_t* used = nullptr);
double parseDouble(std::u16string_view text, std::size_t* used = nullptr);

// Decimal text of an integer.
std::string toDecimal(long long value);
std::string toDecimal(unsigned long long value);
std::u16string toWideDecimal(long long value);
std::u16string toWideDecimal(unsigned long long value);

// Fixed-point text with `precision` decimals, as "%.*f" in the C locale.
std::string toFixed(double value, int precision);

}  // namespace kvz
