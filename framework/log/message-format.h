// The texts of user messages and the string helpers of the log code.
//
// A user message has an identifier such as "ZUQ9001E" (prefix, four digits, severity I W E X or D),
// an internal message number and a built-in printf-style format (kvz::wformat rules: %s and %S
// take narrow or wide strings alike). Its text comes from the catalog when one is loaded and holds
// the number, else from the built-in format. All functions may be called from any thread; the
// results are new strings, cut where the message buffers of the system end (1023 narrow
// characters for okr_format, 2047 for identified texts) with a warning line to LOG_context_.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "framework/log/function-trace.h"
#include "framework/log/log-context.h"
#include "framework/log/log-message.h"
#include "framework/log/message-catalog.h"
#include "framework/log/message-table.h"
#include "framework/log/user-messages.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"

inline constexpr std::size_t OKR_FORMAT_LIMIT = 1023;   // narrow characters
inline constexpr std::size_t OKR_MSGID_LIMIT = 2047;    // wide characters
inline constexpr int32_t OKR_STRING_TRACE_LEVEL = 100;  // the text functions trace themselves from here

namespace okr_detail {

// Cuts a narrow text to OKR_FORMAT_LIMIT (with the warning line) and returns it widened.
std::u16string finishFormat(std::string text);

// Assembles an identified text from the formatted message text. `honourX` gives severity X its
// bare text; `cut` applies OKR_MSGID_LIMIT.
std::u16string finishMsgid(std::u16string_view identifier, const OKR_CatalogText& lookup, std::u16string text,
                           bool honourX, bool cut);

}  // namespace okr_detail

// Narrow formatting, widened (multibyte form), at most OKR_FORMAT_LIMIT characters.
template <class... A>
std::u16string okr_format(std::string_view format, const A&... args) {
    return okr_detail::finishFormat(kvz::format(format, args...));
}

// The text of a user message: prefix + identifier from its fourth character + ": " + the text; for
// severity X the text alone. With a catalog loaded that lacks the number, the identifier stands
// alone (for X, the identifier as given).
template <class... A>
std::u16string win_msgid_format(int32_t number, std::u16string_view identifier,
                                std::u16string_view defaultFormat, const A&... args) {
    OKR_FUNCTION_TRACE_AT(OKR_STRING_TRACE_LEVEL, LOG_context_, "win_msgid_vformat()");
    const OKR_CatalogText lookup = okr_catalog_lookup(number, defaultFormat);
    std::u16string text;
    if (!lookup.loaded || lookup.found) text = kvz::wformat(lookup.format, args...);
    return okr_detail::finishMsgid(identifier, lookup, std::move(text), true, true);
}

// The identified form always (no X rule, no cut).
template <class... A>
std::u16string okr_print_catalog_message(std::u16string_view identifier, int32_t number,
                                         std::u16string_view defaultFormat, const A&... args) {
    const OKR_CatalogText lookup = okr_catalog_lookup(number, defaultFormat);
    std::u16string text;
    if (!lookup.loaded || lookup.found) text = kvz::wformat(lookup.format, args...);
    return okr_detail::finishMsgid(identifier, lookup, std::move(text), false, false);
}

// The text alone: the catalog's text, or the identifier and a line feed when a loaded catalog
// lacks the number, or the built-in format without a catalog.
template <class... A>
std::u16string okr_catalog_message_text(std::u16string_view identifier, int32_t number,
                                        std::u16string_view defaultFormat, const A&... args) {
    const OKR_CatalogText lookup = okr_catalog_lookup(number, defaultFormat);
    if (lookup.loaded && !lookup.found) return kvz::wformat(u"%s\n", identifier);
    return kvz::wformat(lookup.format, args...);
}

// Makes and delivers a user message when its default verbosity does not exceed the context's:
// a ZOLT_LOG_Message of type 2, priority = that verbosity, the number, kind 0, the originator.
// A null context means LOG_context_.
template <class... A>
void okr_log_msgid(int32_t number, OKR_Log_Context* context, int32_t originator,
                   std::u16string_view identifier, std::u16string_view defaultFormat, const A&... args) {
    if (!context) context = LOG_context_;
    const int32_t verbosity = okr_msg_verbosity(number);
    if (verbosity > context->verbosity()) return;
    context->transport(std::make_unique<ZOLT_LOG_Message>(
        2, verbosity, number, 0, originator, win_msgid_format(number, identifier, defaultFormat, args...)));
}

// The same for a row of the user-message table.
template <class... A>
std::u16string win_msgid_format(const UserMessage& m, const A&... args) {
    return win_msgid_format(m.number, m.id, m.format, args...);
}

template <class... A>
void okr_log_msgid(const UserMessage& m, OKR_Log_Context* context, int32_t originator, const A&... args) {
    okr_log_msgid(m.number, context, originator, m.id, m.format, args...);
}

// Wide formatting with a format written for narrow formatting (both widths take %s and %S alike).
template <class... A>
std::u16string okr_swprintf(std::string_view format, const A&... args) {
    return kvz::wformat(kvz::widen(format), args...);
}

// The same, for formats of fewer than 512 characters: returns the length of the result, or -1
// (and an empty result) for a longer format.
template <class... A>
int32_t okr_vswprintf_widened(std::u16string& out, std::string_view format, const A&... args) {
    out.clear();
    if (format.size() >= 512) return -1;
    out = kvz::wformat(kvz::widen(format), args...);
    return static_cast<int32_t>(out.size());
}

// At most `count` characters of a narrow text (up to its first NUL), read in the multibyte form.
std::u16string okr_mbstowcs(std::string_view text, std::size_t count);

// The text written so far into the stream, which is emptied for further writing.
std::u16string& okr_stringize(std::u16string& out, std::ostringstream& stream);
std::string& OKR_cstringize(std::string& out, std::ostringstream& stream);

// The English text of a C error number.
std::string okr_errno_text(int errnum);

// Internal errors: message 301 "ZUQ9001E" with the argument
// "  ***  " + file + ":" + line + ": " + operation + ": " + detail.
inline constexpr int32_t OKR_MSG_INTERNAL_ERROR = zuq::ZUQ9001E.number;
inline constexpr int32_t OKR_MSG_STREAM_TASK_ERROR = zuq::ZUQ9002E.number;
std::string okr_internal_error_argument(const char* file, int line, std::string_view operation,
                                        std::string_view detail);
void okr_log_internal_error(OKR_Log_Context* context, int32_t originator, const char* file, int line,
                            std::string_view operation, std::string_view detail);
