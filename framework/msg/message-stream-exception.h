// Thrown by value when a message cannot be sent or read: a socket failure, a frame that breaks the
// framing rules, or a message text whose structure is broken (a value without its terminator, a
// list count or bytes value that cannot fit in the rest of the text).
#pragma once

#include <string>
#include <string_view>

#include "framework/text/wide.h"

class OKR_MessageStreamException {
  public:
    explicit OKR_MessageStreamException(std::string_view reason) : text_(kvz::fromMultibyte(reason)) {}

    const std::u16string& getText() const { return text_; }

  private:
    std::u16string text_;
};
