/*
 * Matches names against wildcard patterns and derives from a pattern's fixed prefix the byte range
 * its matches lie in.
 */
#include "platform/vrqapi/pattern.h"

namespace vrq {

bool patternMatch(std::string_view p, std::string_view t) {
    // Iterative matcher with one back-track point: linear in practice and
    // never recursive, whatever the pattern.
    size_t pi = 0, ti = 0;
    // starP is the latest '*' and starT the text position up to which it has matched.
    size_t starP = std::string_view::npos, starT = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && p[pi] == t[ti]))) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            starP = pi++;
            starT = ti;
        } else if (starP != std::string_view::npos) {
            // On a mismatch the '*' takes one more byte and matching resumes after it: "a*bc" on
            // "abbc" fails at the second b, then succeeds from there.
            pi = starP + 1;
            ti = ++starT;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

bool patternIsLiteral(std::string_view p) {
    return p.find_first_of("*?") == std::string_view::npos;
}

std::string_view patternPrefix(std::string_view p) {
    return p.substr(0, p.find_first_of("*?"));
}

std::optional<std::string> prefixEnd(std::string_view prefix) {
    std::string end(prefix);
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
    if (end.empty()) return std::nullopt;
    // The last byte is below 0xff here, so adding 1 cannot wrap: "ab" followed by 0xff gives "ac".
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    return end;
}

}  // namespace vrq
