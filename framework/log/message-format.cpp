/*
 * Holds the non-template ends of message formatting: the templates in the header format the
 * arguments, and the functions here cut, prefix and widen the result. It also has small string
 * helpers and the route for internal errors, which become an ordinary user message.
 */
#include "framework/log/message-format.h"

#include <cstring>

#include "framework/text/c-locale.h"
#include "framework/text/numbers.h"

namespace okr_detail {

std::u16string finishFormat(std::string text) {
    if (text.size() > OKR_FORMAT_LIMIT) {
        // The warning is itself a log line, so it is made only when the context's verbosity is at
        // least 35; the cut happens regardless.
        if (LOG_context_->verbosity() > 34) {
            okr_trace_warning(__FILE__, __LINE__, LOG_context_, "okr_vformat()",
                              std::string_view("Buffer overflow, truncating."));
        }
        text.resize(OKR_FORMAT_LIMIT);
    }
    return kvz::fromMultibyte(text);
}

std::u16string finishMsgid(std::u16string_view identifier, const OKR_CatalogText& lookup, std::u16string text,
                           bool honourX, bool cut) {
    const bool missing = lookup.loaded && !lookup.found;
    std::u16string out;
    // Index 7 is the severity letter of an identifier such as "ZUQ9001E"; the length test must
    // come first.
    if (honourX && identifier.size() >= 8 && identifier[7] == u'X') {
        out = missing ? std::u16string(identifier) : std::move(text);
    } else {
        // The identifier's own first three characters give way to the configured prefix: with
        // prefix "ABC", "ZUQ9001E" and text "disk" become "ABC9001E: disk". An identifier of three
        // characters or fewer leaves the rest empty.
        const std::u16string_view rest = identifier.size() > 3 ? identifier.substr(3) : std::u16string_view();
        const std::string prefix = okr_message_prefix();
        out = missing ? kvz::wformat(u"%S%s", prefix, rest) : kvz::wformat(u"%S%s: %s", prefix, rest, text);
    }
    if (cut && out.size() > OKR_MSGID_LIMIT) {
        if (LOG_context_->verbosity() > 34) {
            okr_trace_warning(__FILE__, __LINE__, LOG_context_, "win_msgid_vformat()",
                              std::string_view("win_msgid_vformat: String buffer overflow, truncating."));
        }
        out.resize(OKR_MSGID_LIMIT);
    }
    return out;
}

}  // namespace okr_detail

std::u16string okr_mbstowcs(std::string_view text, std::size_t count) {
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    std::u16string out = kvz::fromMultibyte(text);
    // The limit applies after conversion, so it counts char16_t units and not input bytes.
    if (out.size() > count) out.resize(count);
    return out;
}

std::u16string& okr_stringize(std::u16string& out, std::ostringstream& stream) {
    out = kvz::fromMultibyte(stream.str());
    stream.str(std::string());
    // str() replaces only the contents. Without clear() a stream in a failed state would ignore
    // later writes.
    stream.clear();
    return out;
}

std::string& OKR_cstringize(std::string& out, std::ostringstream& stream) {
    out = stream.str();
    stream.str(std::string());
    stream.clear();
    return out;
}

std::string okr_errno_text(int errnum) {
    // strerror_l with the C locale: English texts, and no buffer shared between threads.
    const char* text = strerror_l(errnum, kvz::cLocale());
    return text ? std::string(text) : kvz::format("Unknown error %d", errnum);
}

// A null file is written as an empty name. Example: "a.cpp", 12, "open", "failed" gives "  ***
// a.cpp:12: open: failed".
std::string okr_internal_error_argument(const char* file, int line, std::string_view operation,
                                        std::string_view detail) {
    std::string out = "  ***  ";
    out += file ? file : "";
    out += ":";
    out += kvz::toDecimal(static_cast<long long>(line));
    out += ": ";
    out += operation;
    out += ": ";
    out += detail;
    return out;
}

void okr_log_internal_error(OKR_Log_Context* context, int32_t originator, const char* file, int line,
                            std::string_view operation, std::string_view detail) {
    // The assembled text travels as an argument, not as the format, so a percent sign in the
    // detail is not read as a conversion.
    okr_log_msgid(zuq::ZUQ9001E, context, originator,
                  okr_internal_error_argument(file, line, operation, detail));
}
