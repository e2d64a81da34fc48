/*
 * Converts between bytes and base64 text in groups of three bytes and four characters. Encoding
 * cuts the input into lines, then into groups, and pads only the last group. Decoding walks the
 * text group by group and undoes its own output at the first group it refuses.
 */
#include "framework/msg/base64-encoder.h"

#include <cstdio>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char16_t c) {
    if (c >= u'A' && c <= u'Z') return c - u'A';
    if (c >= u'a' && c <= u'z') return c - u'a' + 26;
    if (c >= u'0' && c <= u'9') return c - u'0' + 52;
    if (c == u'+') return 62;
    if (c == u'/') return 63;
    return -1;
}

}  // namespace

// Takes a count of 1 to 3; bytes[0] is read in every case. The single byte 0x4D gives v =
// 0x4D0000, indices 19 and 16, and so "TQ==".
void OKR_Base64Encoder::encodeGroup(const uint8_t* bytes, size_t count, char16_t out[4]) {
    uint32_t v = static_cast<uint32_t>(bytes[0]) << 16;
    if (count > 1) v |= static_cast<uint32_t>(bytes[1]) << 8;
    if (count > 2) v |= bytes[2];
    out[0] = static_cast<char16_t>(kAlphabet[(v >> 18) & 63]);
    out[1] = static_cast<char16_t>(kAlphabet[(v >> 12) & 63]);
    out[2] = count > 1 ? static_cast<char16_t>(kAlphabet[(v >> 6) & 63]) : u'=';
    out[3] = count > 2 ? static_cast<char16_t>(kAlphabet[v & 63]) : u'=';
}

size_t OKR_Base64Encoder::decodeGroup(const char16_t in[4], uint8_t out[3]) {
    size_t count = 3;
    // An "=" in third place is accepted only with another behind it; one in the first two places
    // fails in valueOf.
    if (in[3] == u'=')
        count = in[2] == u'=' ? 1 : 2;
    else if (in[2] == u'=')
        return 0;
    // Padded places count as 0, so the check below refuses real characters only.
    int v[4] = {valueOf(in[0]), valueOf(in[1]), count > 1 ? valueOf(in[2]) : 0,
                count > 2 ? valueOf(in[3]) : 0};
    for (int x : v)
        if (x < 0) return 0;
    uint32_t bits = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out[0] = static_cast<uint8_t>(bits >> 16);
    out[1] = static_cast<uint8_t>(bits >> 8);
    out[2] = static_cast<uint8_t>(bits);
    return count;
}

std::u16string OKR_Base64Encoder::encode(const uint8_t* bytes, size_t length, uint8_t lineBreaks) const {
    std::u16string text;
    // For 58 bytes with line breaks this reserves 80 + 1 + 1 = 82, exactly the 80 characters and
    // two line feeds written.
    text.reserve((length + 2) / 3 * 4 + length / kLineBytes + 1);
    // 57 is a multiple of 3, so a full line ends on a whole group and no padding falls inside the
    // text.
    for (size_t chunk = 0; chunk < length; chunk += kLineBytes) {
        size_t end = std::min(length, chunk + kLineBytes);
        for (size_t i = chunk; i < end; i += 3) {
            char16_t group[4];
            encodeGroup(bytes + i, std::min<size_t>(3, end - i), group);
            text.append(group, 4);
        }
        if (lineBreaks == 1) text.push_back(u'\n');
    }
    return text;
}

bool OKR_Base64Encoder::decode(std::u16string_view text, std::vector<uint8_t>& out) const {
    size_t before = out.size();
    out.reserve(before + text.size() / 4 * 3);
    size_t line = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        char16_t c = text[pos];
        if (c == u'\n' || c == u'\r') {
            line = 0;
            ++pos;
            continue;
        }
        uint8_t bytes[3];
        // A rest of fewer than four characters counts as 0 bytes and is refused like a bad group.
        // Line breaks are skipped between groups only.
        size_t count = pos + 4 <= text.size() ? decodeGroup(text.data() + pos, bytes) : 0;
        if (count == 0) {
            // Drops the bytes of the groups already decoded and keeps what the caller had in out.
            out.resize(before);
            return false;
        }
        out.insert(out.end(), bytes, bytes + count);
        pos += 4;
        line += 4;
        if (line > 76) std::fputs("Line length exceeded.\n", stdout);
    }
    return true;
}
