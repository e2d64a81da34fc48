// printf-style text for the engine's fixed line formats.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kvz::classic {

// Measures the text with a first vsnprintf, then writes it into a string of that size. The first
// pass uses up args, hence the copy. An error or empty text gives an empty string.
__attribute__((format(printf, 1, 2))) inline std::string cformat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

}  // namespace kvz::classic
