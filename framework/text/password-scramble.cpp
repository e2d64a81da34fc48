/*
 * Maps each non-zero byte to 1..255 by a subtraction modulo 255 that undoes itself.
 */
#include "framework/text/password-scramble.h"

namespace kvz {

std::string scramblePassword(std::string_view text, std::string_view key) {
    if (key.empty()) key = kDefaultScrambleKey;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int b = static_cast<unsigned char>(out[i]);
        if (b == 0) continue;
        const int k = static_cast<unsigned char>(key[i % key.size()]);
        int m = (k - (b - 1)) % 255;
        // The remainder keeps the sign: k = 75 and b = 200 give -124, hence 131 and the byte 132;
        // a second pass gives 200 back.
        if (m < 0) m += 255;
        out[i] = static_cast<char>(1 + m);
    }
    return out;
}

std::string scrambleKeyFrom(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::string(kDefaultScrambleKey);
    return *value;
}

}  // namespace kvz
