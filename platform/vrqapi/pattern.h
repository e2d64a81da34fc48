// Name patterns of queries: '*' matches any run of bytes, '?' any one byte;
// every other byte, the backslash included, matches itself.
#pragma once

#include <string_view>

namespace vrq {

bool patternMatch(std::string_view pattern, std::string_view text);

// True when the pattern holds no '*' or '?', so it can be compared exactly.
bool patternIsLiteral(std::string_view pattern);

}  // namespace vrq
