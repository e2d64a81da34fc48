/*
 * Fills, resets and compares object records, and derives the report's duration, size and rate from
 * their times and byte count.
 */
#include "service/core/fileinfo.h"

#include <cmath>

#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "platform/os/disks.h"
#include "service/core/drive-map.h"

namespace kestel {

Fileinfo::Fileinfo(std::string_view name, const DriveMap& map, const struct stat& status)
    : filename(kvz::fromMultibyte(name)) {
    // The drive must be set before assignDisks, which looks it up. An unlisted drive simply leaves
    // the disks empty.
    drive = kvz::os::Disks::foldDevice(status.st_dev);
    map.assignDisks(*this);
}

void Fileinfo::reset() {
    state = STATE_NEW;
    reported = 0;
    retry = 1;
    number = 0;
    copy = 0;
    request_index = -1;
    session = -1;
    start_time = 0;
    end_time = 0;
    size = 0;
    drive = -1;
    sequence = -1;
    previous_state = STATE_NEW;
}

bool Fileinfo::equals(const Fileinfo& other) const {
    return filename == other.filename && bid == other.bid && size == other.size && copy == other.copy;
}

int32_t Fileinfo::getSeconds() const {
    return static_cast<int32_t>(end_time - start_time);
}

std::u16string Fileinfo::getDurationText() const {
    const int64_t d = static_cast<int64_t>(end_time - start_time);
    // 3725 seconds give "01 h 02 min 05 sec".
    return kvz::wformat(u"%02ld h %02ld min %02ld sec", d / 3600, (d % 3600) / 60, (d % 3600) % 60);
}

std::u16string Fileinfo::getSizeText() const {
    // The magnitude only picks the unit, so a negative size keeps its sign. 9999 stays in Bytes,
    // while 10240 becomes "10.000 KB".
    const double magnitude = std::fabs(size);
    if (magnitude > 2147483648.0) return kvz::wformat(u"%.3f GB", size / 1073741824.0);
    if (magnitude > 9999999.0) return kvz::wformat(u"%.3f MB", size / 1048576.0);
    if (magnitude > 9999.0) return kvz::wformat(u"%.3f KB", size / 1024.0);
    return kvz::wformat(u"%.3f Bytes", size);
}

double Fileinfo::getRate() const {
    // The substitute avoids a division by zero: 1073741824 bytes with equal times give 1 / 0.9 *
    // 3600 = 4000.
    const double seconds = end_time == start_time ? 0.9 : static_cast<double>(end_time - start_time);
    return size / 1073741824.0 / seconds * 3600.0;
}

}  // namespace kestel
