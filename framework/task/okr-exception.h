// Base of the framework's exceptions: a ZOLT_LOG_Message that is thrown instead of
// logged, carrying an error code (its message number), a second code (its kind)
// and an explanation (its text).
//
// Thrown by value, caught by reference (generic handlers catch a constant
// ZOLT_LOG_Message). Priority and originator are 0; the forms without a code keep
// message number and kind unset (-1). The type is always 0. Plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/log/log-message.h"

class OKR_Exception : public ZOLT_LOG_Message {
  public:
    OKR_Exception();                                     // number 0, kind 0, empty text
    OKR_Exception(int32_t code, std::string_view text);  // text in the multibyte form
    OKR_Exception(int32_t code, std::u16string text);
    OKR_Exception(int32_t code, int32_t kind, std::u16string text);
    explicit OKR_Exception(std::u16string text);
    // The text becomes text + " (originated by " + originator + ")".
    OKR_Exception(std::u16string_view text, std::u16string_view originator);
    OKR_Exception(const OKR_Exception&) = default;
    OKR_Exception& operator=(const OKR_Exception&) = default;
    ~OKR_Exception() override = default;
};
