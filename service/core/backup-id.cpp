/*
 * Builds and takes apart the text ids of backups. New ids come from a prefix and the local time;
 * the three readers locate their part by a marker character ('#', blank and '.', '@') and keep no
 * state. Missing markers lead to a fallback value, not an exception.
 */
#include "service/core/backup-id.h"

#include <chrono>

#include "framework/log/function-trace.h"
#include "framework/log/log-context.h"
#include "framework/text/format.h"
#include "framework/text/numbers.h"
#include "platform/os/clock.h"

namespace kestel {

// The id has 16 characters while the prefix fits in 6: padded prefix, two hex digits for the year,
// then month, day, hour and minute. For 2024, tm_year is 124, and 124 + 54 = 178 gives "B2". Calls
// with one prefix within the same minute give the same id.
std::u16string backupIdAt(const std::u16string& prefix, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return kvz::wformat(u"%-6s%02X%02d%02d%02d%02d", prefix, local.tm_year + 54, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min);
}

std::u16string GetNewBID(const std::u16string& prefix) {
    return backupIdAt(prefix, std::chrono::system_clock::to_time_t(kvz::clock().wallNow()));
}

int32_t GetBIDSeq(const std::u16string& description) {
    const size_t hash = description.find(u'#');
    if (hash == std::u16string::npos) {
        OKR_TRACE_LINE(LOG__DEBUG, &OKR_Log_Context::instance(), "GetBIDSeq",
                       u"*** Error ***: no hash found in bid `" + description);
        return -1;
    }
    // Only digits count: no sign and no blanks are read behind the '#'.
    const std::u16string_view rest = std::u16string_view(description).substr(hash + 1);
    if (rest.empty() || rest[0] < u'0' || rest[0] > u'9') return 0;
    return kvz::parseInt32(rest);
}

// A number is read only when the text holds two blanks; otherwise the result is 0. The parsed
// piece runs from the first blank to the next dot, so "A 3 x.y" hands over " 3 x".
int32_t GetCopyNr(const std::u16string& description) {
    const size_t first = description.find(u' ');
    if (first == std::u16string::npos) return 0;
    if (description.find(u' ', first + 1) == std::u16string::npos) return 0;
    const size_t dot = description.find(u'.', first);
    const size_t end = dot == std::u16string::npos ? description.size() : dot;
    return kvz::parseInt32(std::u16string_view(description).substr(first, end - first));
}

std::u16string GetMgmtclass(const std::u16string& description) {
    const size_t at = description.find(u'@');
    const size_t start = at == std::u16string::npos ? 0 : at + 1;
    // Searching from start skips a '#' before the '@': "S@MC#7" gives "MC".
    const size_t hash = description.find(u'#', start);
    return description.substr(start, hash == std::u16string::npos ? std::u16string::npos : hash - start);
}

}  // namespace kestel
