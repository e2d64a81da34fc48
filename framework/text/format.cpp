/*
 * Expands a printf-style format in one left-to-right walk, with run shared by char and char16_t
 * results. Each "%" is parsed into a Spec, and convert then checks the next Arg's kind against the
 * conversion letter and picks a formatter. Numbers and pointers are built as ASCII text and
 * widened unit by unit, while strings and characters go through asText and asChar, which re-encode
 * when argument and result differ in width. A conversion that cannot be done is copied from the
 * format, so a mismatch shows in the text instead of raising an error. The thread's locale is
 * switched only around floating-point conversions.
 */
#include "framework/text/format.h"

#include <locale.h>

#include <cstdio>
#include <vector>

#include "framework/text/c-locale.h"
#include "framework/text/wide.h"

namespace kvz {
namespace format_detail {
namespace {

// Keeps digit parsing inside int: the largest step is 1048576 * 10 + 9 = 10485769. It also bounds
// the padding one conversion can ask for.
constexpr int kMaxField = 1 << 20;

// One parsed conversion. By the time convert sees it, width is 0 or more and precision is -1 or
// more; the formatters cast both to size_t and depend on that.
struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = 0;
    int precision = -1;  // -1: not given
    char conv = 0;
};

// Sets the thread's locale to "C" for one libc number conversion and restores it after.
class CLocaleScope {
  public:
    // uselocale returns the locale it replaces and acts on the calling thread alone, so other
    // threads keep their own decimal point.
    CLocaleScope() : old_(uselocale(cLocale())) {}
    ~CLocaleScope() { uselocale(old_); }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

  private:
    locale_t old_;
};

// Rebuilds a format from the Spec and lets snprintf do the work; left with precision 2 and 'f'
// becomes "%-*.*f".
std::string formatFloating(const Spec& s, double v) {
    std::string f = "%";
    if (s.left) f += '-';
    if (s.plus) f += '+';
    if (s.space) f += ' ';
    if (s.alt) f += '#';
    if (s.zero) f += '0';
    // Without a given precision only the width is passed, which leaves libc its own default, such
    // as six decimals for %f.
    f += s.precision >= 0 ? "*.*" : "*";
    f += s.conv;
    CLocaleScope scope;
    std::vector<char> buf(64);
    for (;;) {
        const int n = s.precision >= 0
                          ? std::snprintf(buf.data(), buf.size(), f.c_str(), s.width, s.precision, v)
                          : std::snprintf(buf.data(), buf.size(), f.c_str(), s.width, v);
        if (n < 0) return std::string();
        // n leaves out the terminator, so n equal to the buffer size already means truncated.
        // 1e100 with %f needs 108 characters: the first pass measures them, the second writes into
        // 109.
        if (static_cast<std::size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<std::size_t>(n));
        buf.resize(static_cast<std::size_t>(n) + 1);
    }
}

// The integer at the width of its promoted type (at least 32 bits), as C reads it.
uint64_t promotedUnsigned(const Arg& a) {
    return a.size >= 8 ? a.bits : (a.bits & 0xFFFFFFFFu);
}

int64_t promotedSigned(const Arg& a) {
    if (a.size >= 8) return static_cast<int64_t>(a.bits);
    // Narrow signed types are already sign-extended in bits, so the low 32 bits hold their value.
    // An unsigned byte of 200 skips this line and stays 200.
    if (a.size == 4 || a.isSigned) return static_cast<int32_t>(static_cast<uint32_t>(a.bits));
    return static_cast<int64_t>(a.bits);  // small unsigned types promote to a positive int
}

// Sign or "0x" is kept apart from the digits so that zero padding can go between them: -42 with
// %06d has prefix "-", digits "42" and three zeros, giving "-00042".
std::string formatInteger(const Spec& s, const Arg& a) {
    std::string sign;
    uint64_t mag;
    unsigned base = 10;
    bool upper = false;
    if (s.conv == 'd' || s.conv == 'i') {
        const int64_t v = promotedSigned(a);
        // Negates in unsigned arithmetic because the smallest int64_t has no positive counterpart;
        // here it yields 2^63 without overflow.
        mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        if (v < 0) {
            sign = "-";
        } else if (s.plus) {
            sign = "+";
        } else if (s.space) {
            sign = " ";
        }
    } else {
        mag = promotedUnsigned(a);
        if (s.conv == 'o') base = 8;
        if (s.conv == 'x' || s.conv == 'X') base = 16;
        upper = s.conv == 'X';
    }
    std::string digits;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (uint64_t v = mag; v != 0; v /= base) digits.insert(digits.begin(), set[v % base]);
    // As in C, zero with an explicit precision of 0 has no digits at all.
    if (mag == 0 && s.precision != 0) digits = "0";
    if (s.precision > 0 && digits.size() < static_cast<std::size_t>(s.precision)) {
        digits.insert(0, static_cast<std::size_t>(s.precision) - digits.size(), '0');
    }
    std::string prefix = sign;
    // Must follow the precision padding, which may already have supplied the leading zero: 8 gives
    // "010" with both %#o and %#.3o.
    if (s.alt && base == 8 && (digits.empty() || digits[0] != '0')) digits.insert(0, 1, '0');
    if (s.alt && base == 16 && mag != 0) prefix += upper ? "0X" : "0x";
    const std::size_t len = prefix.size() + digits.size();
    const std::size_t width = static_cast<std::size_t>(s.width);
    if (len >= width) return prefix + digits;
    const std::size_t pad = width - len;
    if (s.left) return prefix + digits + std::string(pad, ' ');
    // A given precision switches the zero flag off, and left alignment has already returned above.
    if (s.zero && s.precision < 0) return prefix + std::string(pad, '0') + digits;
    return std::string(pad, ' ') + prefix + digits;
}

std::string formatPointer(const Spec& s, const Arg& a) {
    std::string text;
    if (a.pointer == nullptr) {
        text = "(nil)";
    } else {
        auto v = reinterpret_cast<uintptr_t>(a.pointer);
        for (; v != 0; v >>= 4) text.insert(text.begin(), "0123456789abcdef"[v & 0xF]);
        text.insert(0, "0x");
    }
    const std::size_t width = static_cast<std::size_t>(s.width);
    if (text.size() >= width) return text;
    return s.left ? text + std::string(width - text.size(), ' ')
                  : std::string(width - text.size(), ' ') + text;
}

template <class Char>
using Str = std::basic_string<Char>;

template <class Char>
void appendAscii(Str<Char>& out, const std::string& text) {
    for (char c : text) out.push_back(static_cast<Char>(static_cast<unsigned char>(c)));
}

// Text of a string or character argument in the result's own width.
Str<char> asText(const Arg& a, char) {
    if (a.kind == Arg::Kind::Wide) return toMultibyte(a.wide);
    return std::string(a.narrow);
}

// The unnamed last parameter carries no value; convert passes Char{} so that overloading picks the
// result's width.
Str<char16_t> asText(const Arg& a, char16_t) {
    if (a.kind == Arg::Kind::Narrow) return fromMultibyte(a.narrow);
    return std::u16string(a.wide);
}

Str<char> asChar(const Arg& a, char) {
    if (!a.wideChar) return std::string(1, static_cast<char>(a.bits & 0xFF));
    std::u16string units;
    if (a.bits >= 0x10000 && a.bits <= 0x10FFFF) {
        // Splits a value above U+FFFF into a surrogate pair: U+1F600 less 0x10000 is 0xF600,
        // giving 0xD83D and 0xDE00.
        units.push_back(static_cast<char16_t>(0xD800 + ((a.bits - 0x10000) >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + ((a.bits - 0x10000) & 0x3FF)));
    } else {
        units.push_back(static_cast<char16_t>(a.bits));
    }
    return toMultibyte(units);
}

Str<char16_t> asChar(const Arg& a, char16_t) {
    // Where char is signed, byte 0xE9 arrives sign-extended; the mask makes it U+00E9 instead of
    // 0xFFE9.
    if (a.narrowChar) return std::u16string(1, static_cast<char16_t>(a.bits & 0xFF));
    if (a.wideChar && a.bits >= 0x10000 && a.bits <= 0x10FFFF) {
        return {static_cast<char16_t>(0xD800 + ((a.bits - 0x10000) >> 10)),
                static_cast<char16_t>(0xDC00 + ((a.bits - 0x10000) & 0x3FF))};
    }
    return std::u16string(1, static_cast<char16_t>(a.bits));
}

template <class Char>
void appendPadded(Str<Char>& out, const Spec& s, const Str<Char>& text) {
    const std::size_t width = static_cast<std::size_t>(s.width);
    const std::size_t pad = text.size() < width ? width - text.size() : 0;
    if (!s.left) out.append(pad, static_cast<Char>(' '));
    out += text;
    if (s.left) out.append(pad, static_cast<Char>(' '));
}

bool isIntegerConv(char c) {
    return c == 'd' || c == 'i' || c == 'u' || c == 'o' || c == 'x' || c == 'X';
}

bool isFloatingConv(char c) {
    return c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G' || c == 'a' || c == 'A';
}

// Converts one argument; returns false when it cannot match the conversion.
template <class Char>
bool convert(Str<Char>& out, const Spec& s, const Arg& a) {
    // Each kind check comes before the first append, so a false return leaves the output untouched
    // and run can put the raw conversion there.
    const char c = s.conv;
    if (isIntegerConv(c)) {
        if (a.kind != Arg::Kind::Integer) return false;
        appendAscii(out, formatInteger(s, a));
        return true;
    }
    if (isFloatingConv(c)) {
        double v;
        if (a.kind == Arg::Kind::Floating) {
            v = a.floating;
        } else if (a.kind == Arg::Kind::Integer) {
            v = a.isSigned ? static_cast<double>(static_cast<int64_t>(a.bits)) : static_cast<double>(a.bits);
        } else {
            return false;
        }
        appendAscii(out, formatFloating(s, v));
        return true;
    }
    if (c == 'c' || c == 'C') {
        if (a.kind != Arg::Kind::Integer) return false;
        appendPadded(out, s, asChar(a, Char{}));
        return true;
    }
    if (c == 's' || c == 'S') {
        if (a.kind != Arg::Kind::Narrow && a.kind != Arg::Kind::Wide) return false;
        Str<Char> text;
        if (a.null) {
            appendAscii(text, "(null)");
        } else {
            text = asText(a, Char{});
        }
        // Cuts after the text has its final width, so the limit counts result units; it applies to
        // the null text too, and %.3s of a null pointer gives "(nu".
        if (s.precision >= 0 && text.size() > static_cast<std::size_t>(s.precision)) {
            text.resize(static_cast<std::size_t>(s.precision));
        }
        appendPadded(out, s, text);
        return true;
    }
    if (c == 'p') {
        if (a.kind != Arg::Kind::Pointer) return false;
        appendAscii(out, formatPointer(s, a));
        return true;
    }
    return false;
}

bool isDigit(char32_t c) {
    return c >= '0' && c <= '9';
}

template <class Char>
Str<Char> run(std::basic_string_view<Char> fmt, const Arg* args, std::size_t count) {
    Str<Char> out;
    out.reserve(fmt.size() + 16 * count);
    std::size_t next = 0;  // index of the next unused argument
    std::size_t i = 0;
    while (i < fmt.size()) {
        if (fmt[i] != '%') {
            out.push_back(fmt[i++]);
            continue;
        }
        // Remembers the "%" so that a conversion that fails can be copied whole.
        const std::size_t begin = i++;
        Spec s;
        bool broken = false;  // a `*` without an int argument
        // Uses up its argument even when the kind is wrong, which keeps later conversions aligned
        // with theirs.
        auto star = [&](int* field) {
            if (next < count && args[next].kind == Arg::Kind::Integer) {
                const int64_t v = promotedSigned(args[next]);
                *field = v < -kMaxField ? -kMaxField : v > kMaxField ? kMaxField : static_cast<int>(v);
            } else {
                broken = true;
            }
            if (next < count) ++next;
        };
        // No digits at all give 0, so "%.f" means precision 0, as in C.
        auto digits = [&](int* field) {
            int v = 0;
            while (i < fmt.size() && isDigit(fmt[i])) {
                v = v * 10 + static_cast<int>(fmt[i++] - '0');
                if (v > kMaxField) v = kMaxField;
            }
            *field = v;
        };
        // Takes flags in any order. A leading 0 is consumed here, so "%010d" sets zero and leaves
        // 10 for the width.
        for (; i < fmt.size(); ++i) {
            const char32_t f = fmt[i];
            if (f == '-') {
                s.left = true;
            } else if (f == '+') {
                s.plus = true;
            } else if (f == ' ') {
                s.space = true;
            } else if (f == '#') {
                s.alt = true;
            } else if (f == '0') {
                s.zero = true;
            } else {
                break;
            }
        }
        if (i < fmt.size() && fmt[i] == '*') {
            ++i;
            star(&s.width);
            // A negative width argument means left alignment; the clamp in star makes the negation
            // fit in int.
            if (s.width < 0) {
                s.left = true;
                s.width = -s.width;
            }
        } else {
            digits(&s.width);
        }
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            if (i < fmt.size() && fmt[i] == '*') {
                ++i;
                star(&s.precision);
                if (s.precision < 0) s.precision = -1;
            } else {
                digits(&s.precision);
            }
        }
        while (i < fmt.size()) {
            const char32_t m = fmt[i];
            if (m == 'h' || m == 'l' || m == 'L' || m == 'q' || m == 'j' || m == 'z' || m == 't' ||
                m == 'w') {
                ++i;
            } else if (m == 'I') {
                ++i;
                if (i + 1 < fmt.size() &&
                    ((fmt[i] == '3' && fmt[i + 1] == '2') || (fmt[i] == '6' && fmt[i + 1] == '4'))) {
                    i += 2;
                }
            } else {
                break;
            }
        }
        if (i >= fmt.size()) {  // the text ends inside a conversion: keep it as it stands
            out.append(fmt.substr(begin));
            break;
        }
        const char32_t conv = fmt[i++];
        if (conv == '%') {
            out.push_back(static_cast<Char>('%'));
            continue;
        }
        // Non-ASCII units become 0 rather than being truncated: U+0164 would otherwise pass for
        // 'd', 0x64.
        s.conv = conv < 0x80 ? static_cast<char>(conv) : 0;
        const bool known = isIntegerConv(s.conv) || isFloatingConv(s.conv) || s.conv == 'c' ||
                           s.conv == 'C' || s.conv == 's' || s.conv == 'S' || s.conv == 'p';
        bool done = false;
        if (known && !broken && next < count) done = convert(out, s, args[next]);
        // An unknown letter uses no argument: "%y %d" with 7 gives "%y 7".
        if ((known || s.conv == 'n') && next < count) ++next;
        if (!done) out.append(fmt.substr(begin, i - begin));
    }
    return out;
}

}  // namespace

// run is instantiated in these two functions, so the header needs only their declarations.
std::string formatNarrow(std::string_view fmt, const Arg* args, std::size_t count) {
    return run<char>(fmt, args, count);
}

std::u16string formatWide(std::u16string_view fmt, const Arg* args, std::size_t count) {
    return run<char16_t>(fmt, args, count);
}

}  // namespace format_detail
}  // namespace kvz
