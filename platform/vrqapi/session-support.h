// Helpers the session's parts share: caller-record fields, 64-bit pairs, dates, management
// classes and file writes. Failures go the server's one way: vrq::Error (see vrq-error.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/vrqapi/catalog.h"
#include "platform/vrqapi/vrqapi.h"

namespace vrq::detail {

inline constexpr int64_t kDay = 86400;

// Never-expiring objects report this expiration date.
inline constexpr vlqDate kNoExpiry{9999, 12, 31, 23, 59, 59};

// A text field of a caller's record: must be terminated inside the field.
std::string field(const char* p, size_t size, const char* what);

// Copies a text into a fixed field, cut to size - 1 bytes and terminated.
void copyText(char* dst, size_t size, const std::string& src);

inline vlqU64 toU64(uint64_t v) {
    return vlqU64{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}
inline uint64_t fromU64(const vlqU64& v) {
    return (static_cast<uint64_t>(v.hi) << 32) | v.lo;
}

// A date as one comparable number.
uint64_t dateKey(const vlqDate& d);
// Whether a date lies in [lo, hi]; a year 65535 upper bound is open.
bool inRange(const vlqDate& d, const vlqDate& lo, const vlqDate& hi);

// The code of a failed write: store full for a full or over-quota disk, else store error.
int16_t writeFailCode(int err);

void checkVersion(uint16_t have, uint16_t want, const char* what);

struct McRow {
    std::string name, description;
    bool archive, backup;
    int archiveDays, backupVersions, backupDeleted, backupExtra, backupOnly;
};

// A management class by name, or the default class for an empty name.
std::optional<McRow> findMc(Catalog& c, const std::string& name);

// Writes all bytes; fails with writeFailCode(errno) and the system's text of errno.
void writeAll(int fd, const char* p, size_t n);

}  // namespace vrq::detail
