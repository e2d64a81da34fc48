/*
 * Constructors that fill the base log message; the forms with a code all end in the one that takes
 * code, kind and text.
 */
#include "framework/task/okr-exception.h"

#include "framework/text/wide.h"

namespace {
void common(ZOLT_LOG_Message& m) {
    m.setPriority(0);
    m.setOriginator(0);
}
}  // namespace

OKR_Exception::OKR_Exception() : OKR_Exception(0, 0, std::u16string()) {}

OKR_Exception::OKR_Exception(int32_t code, std::string_view text)
    : OKR_Exception(code, 0, kvz::fromMultibyte(text)) {}

OKR_Exception::OKR_Exception(int32_t code, std::u16string text) : OKR_Exception(code, 0, std::move(text)) {}

OKR_Exception::OKR_Exception(int32_t code, int32_t kind, std::u16string text) {
    common(*this);
    setMessageNumber(code);
    setKind(kind);
    setText(std::move(text));
    clearType();
}

// Sets no message number and no kind, which tells this form from one with code 0.
OKR_Exception::OKR_Exception(std::u16string text) {
    common(*this);
    setText(std::move(text));
    clearType();
}

// For example, "disk full" and "reader" give "disk full (originated by reader)".
OKR_Exception::OKR_Exception(std::u16string_view text, std::u16string_view originator) {
    common(*this);
    std::u16string t(text);
    t += u" (originated by ";
    t += originator;
    t += u")";
    setText(std::move(t));
    clearType();
}
