// Errors of the operating-system layer and the texts of system error numbers.
//
// Every operation of platform/os that fails throws OsError with the errno value that caused it and
// a short text naming what failed; nothing is left half done unless the operation says so.
// lastErrorText gives the service shell's "<system text> (0x<code>)" form. All functions are
// thread-safe (strerror_r, never strerror).
#pragma once

#include <stdexcept>
#include <string>

namespace kvz::os {

class OsError : public std::runtime_error {
  public:
    // what() is "<context>: <system text>", or the system text alone when context is empty.
    OsError(int code, const std::string& context);
    int code() const noexcept { return code_; }

  private:
    int code_;
};

// The system's text for an errno value, e.g. "No such file or directory".
std::string systemErrorText(int code);

// "<system text> (0x<code in hex>)", the form in which the service prints and logs failures.
std::string lastErrorText(int code);

// Throws OsError(errno, context); for the many "call failed" paths.
[[noreturn]] void throwLastError(const std::string& context);

}  // namespace kvz::os
