// The run controller's exception: an int code and a text, both kept by OKR_Exception.
//
// Codes: 7009 the service cannot be reached or a step of the opening exchange failed; 7011 a
// session or the message loop could not be started; 7012 the profile variable is not valid; -1 a
// failed dispatch or an unexpected request of the opening exchange, or a restore without its
// multiplexed file; 1 a list file of the backint list writer cannot be opened. Thrown by value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/task/okr-exception.h"
#include "framework/text/wide.h"

class CTRL_Exception : public OKR_Exception {
  public:
    CTRL_Exception(int32_t code, const char* text)
        : OKR_Exception(code, std::string_view(text ? text : "")) {}
    CTRL_Exception(const CTRL_Exception&) = default;
    CTRL_Exception& operator=(const CTRL_Exception&) = default;
    ~CTRL_Exception() override = default;

    int32_t code() const { return getMessageNumber(); }
    std::string narrowText() const { return kvz::toMultibyte(getText()); }
};
