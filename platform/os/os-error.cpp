/*
 * Builds the messages of OsError from an errno value by way of strerror_r; the context and the
 * system text are joined before the base class is constructed.
 */
#include "platform/os/os-error.h"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace kvz::os {
namespace {

std::string joinContext(int code, const std::string& context) {
    std::string text = systemErrorText(code);
    return context.empty() ? text : context + ": " + text;
}

// glibc offers both strerror_r forms; overloads pick whichever this build declares.
[[maybe_unused]] const char* pickText(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* pickText(const char* result, const char*) {
    return result;
}

}  // namespace

OsError::OsError(int code, const std::string& context)
    : std::runtime_error(joinContext(code, context)), code_(code) {}

std::string systemErrorText(int code) {
    char buffer[256] = {};
    // The GNU form may return a static string and leave buffer untouched, so the result of the
    // call decides which text to use.
    const char* text = pickText(strerror_r(code, buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(code);
    return text;
}

std::string lastErrorText(int code) {
    char hex[16];
    // to_chars writes no terminating NUL, so end bounds the digits: code 2 gives "(0x2)".
    auto end = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned>(code), 16).ptr;
    return systemErrorText(code) + " (0x" + std::string(hex, end) + ")";
}

void throwLastError(const std::string& context) {
    throw OsError(errno, context);
}

}  // namespace kvz::os
