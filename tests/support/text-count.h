// Test support: how often a text occurs in another. Header only.
#pragma once

#include <cstddef>
#include <string>

namespace kvztest {

// Matches of `part` in `text`, each searched from just after the previous match's start.
inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace kvztest
