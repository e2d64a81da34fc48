/*
 * Writes backup ids from a prefix and a calendar time, steps an id on by one minute, and cuts
 * fields out of object descriptions. Ids made from a moment and ids derived from another id go
 * through the same formatter, so they compare as text. The description readers search for
 * separator characters and share nothing with the id code.
 */
#include "storage/run/backup-id.h"

#include <chrono>
#include <ctime>
#include <string_view>

#include "framework/log/function-trace.h"
#include "framework/log/log-context.h"
#include "framework/text/format.h"
#include "framework/text/numbers.h"
#include "platform/os/clock.h"

namespace kestel {

namespace {

// tm_year counts from 1900, so adding 54 gives year - 1846: 2024 is 124 + 54 = 178, written B2.
// Fixed widths with leading zeros make text order follow time order within a prefix.
std::u16string idOf(const std::u16string& prefix, const std::tm& t) {
    return kvz::wformat(u"%-6s%02X%02d%02d%02d%02d", prefix, t.tm_year + 54, t.tm_mon + 1, t.tm_mday,
                        t.tm_hour, t.tm_min);
}

// The value of `digits` in `base`, or -1 when one is not a digit of it (lower-case hex is not).
int32_t fieldValue(std::u16string_view digits, int32_t base) {
    if (digits.empty() || digits.size() > 4) return -1;
    int32_t value = 0;
    for (char16_t c : digits) {
        int32_t digit = -1;
        if (c >= u'0' && c <= u'9') digit = c - u'0';
        if (base == 16 && c >= u'A' && c <= u'F') digit = c - u'A' + 10;
        if (digit < 0) return -1;
        value = value * base + digit;
    }
    return value;
}

}  // namespace

std::u16string backupIdLead(const std::u16string& prefix) {
    return kvz::wformat(u"%-6s", prefix);
}

// Both passes through a repeated local hour give the same ids.
std::u16string backupIdAt(const std::u16string& prefix, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return idOf(prefix, local);
}

std::optional<std::u16string> backupIdAfter(const std::u16string& prefix, const std::u16string& id) {
    const std::u16string lead = backupIdLead(prefix);
    constexpr size_t kMonthToMinute = 8;  // MMDDhhmm behind the year's hex digits
    // The length test also keeps the substr below within the id.
    if (id.size() < lead.size() + 2 + kMonthToMinute || id.compare(0, lead.size(), lead) != 0)
        return std::nullopt;
    const std::u16string_view stamp = std::u16string_view(id).substr(lead.size());
    // An id of a longer prefix can share the lead: ABCDEFGH's ids begin with ABCDEF but leave 12
    // characters here, not 10.
    if (stamp.size() != 2 + kMonthToMinute) return std::nullopt;
    const size_t yearDigits = 2;
    const int32_t year = fieldValue(stamp.substr(0, yearDigits), 16);
    int32_t field[4] = {};
    for (size_t i = 0; i < 4; ++i) field[i] = fieldValue(stamp.substr(yearDigits + 2 * i, 2), 10);
    const auto [month, day, hour, minute] = field;
    // A field that is no number arrives as -1 and fails here. Days are checked only up to 31;
    // timegm carries an impossible date into the next month.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59)
        return std::nullopt;
    std::tm t{};
    t.tm_year = year - 54;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    // May become 60: B112312359 turns into B201010000.
    t.tm_min = minute + 1;
    const std::time_t next = ::timegm(&t);  // normalizes the carry into hour, day, month and year
    std::tm after{};
    gmtime_r(&next, &after);
    if (after.tm_year + 54 > 0xFF) return std::nullopt;  // the year would need a third digit
    return idOf(prefix, after);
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

int32_t GetCopyNr(const std::u16string& description) {
    const size_t first = description.find(u' ');
    if (first == std::u16string::npos) return 0;
    if (description.find(u' ', first + 1) == std::u16string::npos) return 0;
    // Searching from the blank skips dots in the server or class name.
    const size_t dot = description.find(u'.', first);
    const size_t end = dot == std::u16string::npos ? description.size() : dot;
    // The slice keeps its leading blank: "#001001 2.COPY 00001" passes " 2" to the parser.
    return kvz::parseInt32(std::u16string_view(description).substr(first, end - first));
}

std::u16string GetMgmtclass(const std::u16string& description) {
    const size_t at = description.find(u'@');
    const size_t start = at == std::u16string::npos ? 0 : at + 1;
    // Starting behind the '@' ignores an earlier '#'; an '@' at the very end gives an empty text.
    const size_t hash = description.find(u'#', start);
    return description.substr(start, hash == std::u16string::npos ? std::u16string::npos : hash - start);
}

}  // namespace kestel
