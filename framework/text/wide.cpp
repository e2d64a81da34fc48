#include "framework/text/wide.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace kvz {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHigh(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLow(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Decodes one UTF-8 sequence at text[i]. Returns its length and stores the value, or returns 0 when
// the bytes there are not a well-formed shortest-form sequence. Surrogate values are accepted only
// when allowSurrogates is set. On failure, *bad is the length of the maximal invalid subpart.
std::size_t decodeUtf8(std::string_view text, std::size_t i, bool allowSurrogates, char32_t* value,
                       std::size_t* bad) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    *bad = 1;
    std::size_t len;
    char32_t cp;
    if (b0 < 0x80) {
        *value = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= text.size()) return 0;
        const auto b = static_cast<unsigned char>(text[i + k]);
        bool ok = (b & 0xC0) == 0x80;
        if (ok && k == 1) {
            // Second-byte ranges that exclude overlong forms, surrogates and values above U+10FFFF.
            if (b0 == 0xE0) ok = b >= 0xA0;
            if (b0 == 0xED && !allowSurrogates) ok = b <= 0x9F;
            if (b0 == 0xF0) ok = b >= 0x90;
            if (b0 == 0xF4) ok = b <= 0x8F;
        }
        if (!ok) return 0;
        cp = (cp << 6) | (b & 0x3F);
        *bad = k + 1;
    }
    *value = cp;
    return len;
}

}  // namespace

std::u16string widen(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
}

std::string narrow(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t u : text) out.push_back(static_cast<char>(u & 0xFF));
    return out;
}

namespace {

// UTF-8 of wide text, pairs joined. `lowUnitsAsBytes` writes units up to 0xFF as their own byte
// (the multibyte form); `replaceLoneSurrogates` writes a lone surrogate as U+FFFD (proper UTF-8).
std::string encodeWide(std::u16string_view text, bool lowUnitsAsBytes, bool replaceLoneSurrogates) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t u = text[i];
        if (lowUnitsAsBytes && u <= 0xFF) {
            out.push_back(static_cast<char>(u));
        } else if (isHigh(u) && i + 1 < text.size() && isLow(text[i + 1])) {
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (replaceLoneSurrogates && (isHigh(u) || isLow(u))) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

// What stands for a sequence that is not decoded, and how many bytes it covers.
using Kept = std::optional<std::pair<char16_t, std::size_t>>;

// Decodes `text` a sequence at a time (surrogates allowed where `allowSurrogates`). For the sequence
// at i (len bytes, value cp, or bad bytes where len is 0) `keep` says what stands for it instead, or
// nothing where the value is decoded.
template <class Keep>
std::u16string decodeAll(std::string_view text, bool allowSurrogates, Keep keep) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t len = decodeUtf8(text, i, allowSurrogates, &cp, &bad);
        if (const Kept kept = keep(i, len, cp, bad)) {
            out.push_back(kept->first);
            i += kept->second;
        } else {
            appendUtf16(out, cp);
            i += len;
        }
    }
    return out;
}

}  // namespace

std::string toMultibyte(std::u16string_view text) {
    return encodeWide(text, true, false);
}

std::u16string fromMultibyte(std::string_view text) {
    return decodeAll(text, true, [text](std::size_t i, std::size_t len, char32_t cp, std::size_t) -> Kept {
        // A sequence for a value <= 0xFF is never written by toMultibyte: keep its bytes. Nor is a
        // high surrogate's three-byte form directly followed by a low one's (a pair is written in
        // four bytes): decoding both would make a pair that does not encode back to these bytes.
        bool decode = len > 1 && cp > 0xFF;
        if (decode && len == 3 && isHigh(cp) && i + 3 < text.size()) {
            char32_t next = 0;
            std::size_t nextBad = 0;
            if (decodeUtf8(text, i + 3, true, &next, &nextBad) == 3 && isLow(next)) decode = false;
        }
        if (decode) return std::nullopt;
        return std::pair{static_cast<char16_t>(static_cast<unsigned char>(text[i])), std::size_t{1}};
    });
}

std::string toUtf8(std::u16string_view text) {
    return encodeWide(text, false, true);
}

std::u16string fromUtf8(std::string_view text) {
    return decodeAll(text, false, [](std::size_t, std::size_t len, char32_t, std::size_t bad) -> Kept {
        if (len == 0) return std::pair{static_cast<char16_t>(kReplacement), bad};
        return std::nullopt;
    });
}

}  // namespace kvz
