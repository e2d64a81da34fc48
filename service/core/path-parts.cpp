/*
 * Splits paths at the last slash and cuts suffixes by text search alone, without asking the file
 * system.
 */
#include "service/core/path-parts.h"

namespace kestel {

namespace {

constexpr char kSep = '/';

// Folds ASCII letters only; "Ä" and "ä" stay different.
char16_t foldCase(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

std::u16string pathDirectory(const std::u16string& path) {
    // For "/data" the slash is at position 0, so the directory is empty, not "/".
    size_t pos = path.rfind(u'/');
    return pos == std::u16string::npos ? path : path.substr(0, pos);
}

std::u16string pathBaseName(const std::u16string& path, const std::u16string& suffix) {
    size_t pos = path.rfind(u'/');
    std::u16string base = pos == std::u16string::npos ? path : path.substr(pos + 1);
    if (suffix.empty() || suffix.size() > base.size()) return base;
    // Searches from the left, not just at the end: "a.SAP.sap" with suffix ".sap" gives "a".
    for (size_t i = 0; i + suffix.size() <= base.size(); ++i) {
        bool match = true;
        for (size_t k = 0; k < suffix.size() && match; ++k)
            match = foldCase(base[i + k]) == foldCase(suffix[k]);
        if (match) return base.substr(0, i);
    }
    return base;
}

std::string directoryOfPath(const std::string& path) {
    size_t pos = path.rfind(kSep);
    return pos == std::string::npos ? path : path.substr(0, pos);
}

}  // namespace kestel
