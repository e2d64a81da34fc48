/*
 * Checks and converts the values that pass between caller records, the catalog and files. Text is
 * bounded on the way in by field and on the way out by copyText, dates are compared through
 * dateKey, and failures leave through fail.
 */
#include "platform/vrqapi/session-support.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/vrqapi/store.h"
#include "platform/vrqapi/vrq-error.h"

namespace vrq::detail {

// A terminator must fit inside the field, so a 64-byte field holds at most 63 bytes of text.
std::string field(const char* p, size_t size, const char* what) {
    size_t n = strnlen(p, size);
    if (n == size) fail(VLQ_RC_INVALID_FIELD, std::string(what) + " is not terminated");
    return std::string(p, n);
}

// The size must be at least 1, or size - 1 wraps around. With size 4, "abcdef" becomes "abc".
void copyText(char* dst, size_t size, const std::string& src) {
    size_t n = std::min(size - 1, src.size());
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Two decimal digits per part below the year: 2024-03-05 07:08:09 becomes 20240305070809, so
// numeric order is date order.
uint64_t dateKey(const vlqDate& d) {
    return ((((static_cast<uint64_t>(d.year) * 100 + d.month) * 100 + d.day) * 100 + d.hour) * 100 +
            d.minute) *
               100 +
           d.second;
}

bool inRange(const vlqDate& d, const vlqDate& lo, const vlqDate& hi) {
    uint64_t k = dateKey(d);
    return k >= dateKey(lo) && (hi.year == 65535 || k <= dateKey(hi));
}

int16_t writeFailCode(int err) {
    return (err == ENOSPC || err == EDQUOT) ? VLQ_RC_STORE_FULL : VLQ_RC_STORE_ERROR;
}

void checkVersion(uint16_t have, uint16_t want, const char* what) {
    if (have != want)
        fail(VLQ_RC_WRONG_VERSION, std::string(what) + " has structure version " + std::to_string(have));
}

std::optional<McRow> findMc(Catalog& c, const std::string& name) {
    Statement s = name.empty()
                      ? c.prepare(
                            "SELECT name, description, archive, archive_days, backup, backup_versions,"
                            " backup_deleted_versions, backup_extra_days, backup_only_days FROM mgmt_classes"
                            " WHERE is_default = 1")
                      : c.prepare(
                            "SELECT name, description, archive, archive_days, backup, backup_versions,"
                            " backup_deleted_versions, backup_extra_days, backup_only_days FROM mgmt_classes"
                            " WHERE name = ?1");
    // Only the statement for a named class has a ?1 to bind.
    if (!name.empty()) s.bind(1, upperName(name));
    if (!s.step()) return std::nullopt;
    // McRow declares both flags before the numbers, so column 4 is read ahead of column 3.
    return McRow{s.text(0),
                 s.text(1),
                 s.i64(2) != 0,
                 s.i64(4) != 0,
                 static_cast<int>(s.i64(3)),
                 static_cast<int>(s.i64(5)),
                 static_cast<int>(s.i64(6)),
                 static_cast<int>(s.i64(7)),
                 static_cast<int>(s.i64(8))};
}

void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            fail(writeFailCode(err), std::strerror(err));
        }
        // A write may take fewer bytes than asked; the loop goes on with the rest.
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace vrq::detail
