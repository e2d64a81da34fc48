// Name patterns of queries: '*' matches any run of bytes, '?' any one byte;
// every other byte, the backslash included, matches itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrq {

bool patternMatch(std::string_view pattern, std::string_view text);

// True when the pattern holds no '*' or '?', so it can be compared exactly.
bool patternIsLiteral(std::string_view pattern);

// The pattern's fixed prefix: its text before the first '*' or '?'.  Every
// text it matches begins with it.
std::string_view patternPrefix(std::string_view pattern);

// The least text above every text that begins with `prefix` (in byte order),
// or nullopt when there is none (an empty prefix, or one of 0xff bytes only).
std::optional<std::string> prefixEnd(std::string_view prefix);

}  // namespace vrq
