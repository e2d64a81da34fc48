/*
 * Picks numbers and name parts out of backup ids by searching for landmark characters, and turns
 * byte counts, percentages and paths into text. The numeric parsers narrow the id first and give
 * -1 when a landmark is absent, so callers must test for that before using the number. The
 * formatters build narrow text and widen it as their last step.
 */
#include "framework/task/backup-id-tools.h"

#include <cmath>

#include "framework/log/function-trace.h"
#include "framework/log/log-context.h"
#include "framework/task/object-description.h"
#include "framework/text/format.h"
#include "framework/text/numbers.h"
#include "framework/text/wide.h"

namespace {

// Leaves before building any text unless debug verbosity is on, which keeps failed parses cheap.
void noMarkTrace(std::u16string_view bid, std::string_view function) {
    if (LOG_context_->verbosity() < LOG__DEBUG) return;
    std::u16string text = u"*** Error ***: no hash found in bid `";
    text += bid;
    text += u"'.";
    okr_trace_line(LOG__DEBUG, __FILE__, __LINE__, LOG_context_, function, std::u16string_view(text));
}

}  // namespace

int32_t GetBIDSeq(std::u16string_view bid) {
    const std::string text = kvz::narrow(bid);
    const size_t blank = text.rfind(' ');
    if (blank == std::string::npos) {
        noMarkTrace(bid, "GetBIDSeq()");
        return -1;
    }
    // For "AB 1.2 37" the last blank is at index 6 and the result is 37. An id ending in a blank
    // leaves an empty rest, which parses as 0, not -1.
    return kvz::parseInt32(std::string_view(text).substr(blank + 1));
}

int32_t GetBIDCopyNumber(std::u16string_view bid) {
    const std::string text = kvz::narrow(bid);
    const size_t first = text.find(' ');
    if (first == std::string::npos || text.find(' ', first + 1) == std::string::npos) return -1;
    const size_t dot = text.find('.', first);
    if (dot == std::string::npos) return -1;
    // The slice starts at the blank itself, which the number parser skips: "AB 1.2 37" yields " 1"
    // and so 1.
    return kvz::parseInt32(std::string_view(text).substr(first, dot - first));
}

int32_t GetBIDSeconds(std::u16string_view bid) {
    const std::string text = kvz::narrow(bid);
    const size_t hash = text.rfind('#');
    if (hash == std::string::npos) {
        noMarkTrace(bid, "GetBIDSeconds()");
        return -1;
    }
    // At most three characters are taken, so "#1234" gives 123; substr shortens the slice when
    // fewer follow.
    return kvz::parseInt32(std::string_view(text).substr(hash + 1, 3));
}

std::u16string GetBIDMiddle(std::u16string_view description) {
    constexpr size_t kStart = 17;
    if (description.size() <= kStart) return {};
    const size_t at = description.find(u'@', kStart);
    if (at == std::u16string_view::npos) return {};
    // An at sign at index 22 yields characters 17 to 21; one at index 17 itself yields an empty
    // name.
    return std::u16string(description.substr(kStart, at - kStart));
}

std::u16string FormatSize(double bytes) {
    const double x = std::fabs(bytes);
    std::string text;
    // The limits lie well above one unit, so small counts keep their precision: 9999 prints as
    // "9999 Bytes", 10000 as "9.766 KB", and exactly 2147483648 still as "2048.000 MB".
    if (x > 2147483648.0) {
        text = kvz::format("%.3f GB", x / 1073741824.0);
    } else if (x > 9999999.0) {
        text = kvz::format("%.3f MB", x / 1048576.0);
    } else if (x > 9999.0) {
        text = kvz::format("%.3f KB", x / 1024.0);
    } else {
        text = kvz::format("%.0f Bytes", x);
    }
    return kvz::widen(text);
}

std::u16string FormatPercent(double value) {
    return kvz::widen(kvz::format("%.1f %%", value));
}

std::u16string FormatFixed2(double value) {
    return kvz::widen(kvz::format("%.2f ", value));
}

std::string BaseNameStrip(std::string_view path, std::string_view suffix) {
    const size_t slash = path.rfind('/');
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (!suffix.empty()) {
        // The cut is not tied to the end of the name: "a.so.so" with suffix ".so" becomes "a".
        const size_t at = name.find(suffix);
        if (at != std::string::npos) name.resize(at);
    }
    return name;
}

std::string BaseName(std::string_view path) {
    return BaseNameStrip(path);
}

std::string DirName(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string(path);
    // A path whose only slash is its first character, such as "/tmp", gives an empty string.
    return std::string(path.substr(0, slash));
}

std::u16string MakeMuxName(std::u16string_view description, int32_t muxIndex) {
    std::u16string name = u"\\";
    name += description.substr(0, 16);
    name += u"_";
    name += kvz::toWideDecimal(static_cast<long long>(muxIndex));
    return name;
}

std::u16string MakeMuxName(const OKR_Object_Description& od) {
    return MakeMuxName(od.description(), od.imuxIndex());
}
