// The one table of user messages: each row is a message's internal number, its "ZUQnnnnX"
// identifier, its kind (the identifier's severity letter) and its built-in format. Call sites
// name a row (zuq::ZUQ5002E), never its number or text.
//
// The rows live in messages/*.def, one file per subsystem, as KVZ_USER_MESSAGE(id, number, kind,
// format) lines. An identifier stands once in a namespace (the compiler refuses a second row), and
// its kind letter is checked against the identifier at compile time. The earlier generation's
// engine gives some identifiers other texts: its rows are a section of their own
// (classic-messages.h, namespace zuq_classic).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct UserMessage {
    int32_t number;              // internal message number (catalog key, verbosity row)
    std::u16string_view id;      // "ZUQnnnnX"
    char16_t kind;               // I W E X or D, the identifier's last letter
    std::u16string_view format;  // built-in printf-style format (kvz::wformat rules)
};

namespace kvz_detail {
constexpr bool wellFormedMessage(const UserMessage& m) {
    if (m.id.size() != 8 || m.id.back() != m.kind) return false;
    switch (m.kind) {
        case u'I':
        case u'W':
        case u'E':
        case u'X':
        case u'D':
            return true;
        default:
            return false;
    }
}
}  // namespace kvz_detail

#define KVZ_USER_MESSAGE(ID, NUMBER, KIND, FORMAT)                          \
    inline constexpr UserMessage ID{NUMBER, u"" #ID, u## #KIND[0], FORMAT}; \
    static_assert(kvz_detail::wellFormedMessage(ID), "message row " #ID " is malformed");

namespace zuq {
#include "framework/log/messages/all.def"
}  // namespace zuq

#undef KVZ_USER_MESSAGE

namespace zuq {
// Every row of the table, for the catalog check.
std::span<const UserMessage> allMessages();
}  // namespace zuq
