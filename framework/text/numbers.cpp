/*
 * Turns text into 32-bit integers and doubles, and numbers back into text. Both integer parsers,
 * narrow and wide, share one digit scanner and differ only in how they clamp and apply the sign.
 * Doubles go through strtod_l with the C locale, wide text being cut to its ASCII start first. The
 * way back uses std::to_chars, and wide results are the narrow ones widened.
 */
#include "framework/text/numbers.h"

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "framework/text/c-locale.h"
#include "framework/text/wide.h"

namespace kvz {
namespace {

template <class Char>
bool isCSpace(Char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips white space and a sign, then reads decimal digits into a magnitude that saturates just
// above 2^32 (every caller clamps there). Returns the index behind the last digit, or 0 when no
// digit was found.
template <class Char>
std::size_t scanDecimal(std::basic_string_view<Char> text, bool* negative, uint64_t* magnitude) {
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    *negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        *negative = text[i] == '-';
        ++i;
    }
    const std::size_t firstDigit = i;
    uint64_t value = 0;
    // Digits are added only while the value is below 2^33, so the result stays under 10 * 2^33 and
    // cannot overflow 64 bits. Later digits are still consumed and count in the returned index.
    constexpr uint64_t kCap = uint64_t{1} << 33;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (value < kCap) value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        ++i;
    }
    *magnitude = value;
    // A lone sign leaves i at firstDigit, so "  -" gives 0 rather than 3.
    return i == firstDigit ? 0 : i;
}

template <class Char>
int32_t parseInt32Impl(std::basic_string_view<Char> text, std::size_t* used) {
    bool negative = false;
    uint64_t magnitude = 0;
    const std::size_t end = scanDecimal(text, &negative, &magnitude);
    if (used) *used = end;
    if (end == 0) return 0;
    // The comparison settles -2147483648, whose magnitude 2^31 does not fit int32_t and could not
    // be cast and then negated.
    if (negative) return magnitude >= uint64_t{1} << 31 ? INT32_MIN : -static_cast<int32_t>(magnitude);
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

template <class Char>
uint32_t parseUint32Impl(std::basic_string_view<Char> text, std::size_t* used) {
    bool negative = false;
    uint64_t magnitude = 0;
    const std::size_t end = scanDecimal(text, &negative, &magnitude);
    if (used) *used = end;
    if (end == 0) return 0;
    // The clamp comes before the sign: "-4294967296" gives 4294967295, while "-4294967295" is in
    // range and wraps to 1.
    if (magnitude > UINT32_MAX) return UINT32_MAX;
    const auto value = static_cast<uint32_t>(magnitude);
    return negative ? 0u - value : value;
}

double parseDoubleAscii(const std::string& text, std::size_t* used) {
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale());
    if (used) *used = static_cast<std::size_t>(end - text.c_str());
    return value;
}

}  // namespace

int32_t parseInt32(std::string_view text, std::size_t* used) {
    return parseInt32Impl(text, used);
}
int32_t parseInt32(std::u16string_view text, std::size_t* used) {
    return parseInt32Impl(text, used);
}
uint32_t parseUint32(std::string_view text, std::size_t* used) {
    return parseUint32Impl(text, used);
}
uint32_t parseUint32(std::u16string_view text, std::size_t* used) {
    return parseUint32Impl(text, used);
}

double parseDouble(std::string_view text, std::size_t* used) {
    // A NUL inside the view would end strtod early, which is what a C caller would see too.
    return parseDoubleAscii(std::string(text), used);
}

double parseDouble(std::u16string_view text, std::size_t* used) {
    // A number is plain ASCII; stop at the first unit outside it so the narrowing cannot invent one.
    std::size_t n = 0;
    while (n < text.size() && text[n] != 0 && text[n] < 0x80) ++n;
    // U+0131 has the low byte 0x31 and would otherwise be read as the digit 1. One byte stands for
    // one unit here, so the count in used holds for the wide text.
    return parseDoubleAscii(narrow(text.substr(0, n)), used);
}

std::string toDecimal(long long value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room. It writes no NUL, hence the end from r.ptr.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string toDecimal(unsigned long long value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::u16string toWideDecimal(long long value) {
    return widen(toDecimal(value));
}
std::u16string toWideDecimal(unsigned long long value) {
    return widen(toDecimal(value));
}

std::string toFixed(double value, int precision) {
    if (precision < 0) precision = 6;
    if (!std::isfinite(value)) {
        if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
        return value < 0 ? "-inf" : "inf";
    }
    std::string out(32 + static_cast<std::size_t>(precision), '\0');
    for (;;) {
        const auto r =
            std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, precision);
        if (r.ec == std::errc()) {
            out.resize(static_cast<std::size_t>(r.ptr - out.data()));
            return out;
        }
        // Reached by large values: 1e40 with 2 decimals needs 44 characters and the first buffer
        // has 34. The next has 2 * 34 + 330 = 398, enough for the 309 integer digits of the
        // largest double.
        out.resize(out.size() * 2 + 330);
    }
}

}  // namespace kvz
