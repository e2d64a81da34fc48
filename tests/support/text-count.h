// Test support: how often a text occurs in another, and a text's lines. Header only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kvztest {

// Matches of `part` in `text`, each searched from just after the previous match's start.
inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The lines of a text without their line feeds; a last line without one counts.
inline std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t lf = text.find('\n', i);
        out.push_back(text.substr(i, lf == std::string::npos ? std::string::npos : lf - i));
        if (lf == std::string::npos) break;
        i = lf + 1;
    }
    return out;
}

}  // namespace kvztest
