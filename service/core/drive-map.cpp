/*
 * Turns the disk map file into one entry per drive and answers from those entries. read() must
 * come first; before it, or after a failed one, there are no entries and every drive counts as
 * unlisted.
 */
#include "service/core/drive-map.h"

#include <algorithm>
#include <optional>

#include "platform/os/disk-map.h"
#include "platform/os/file-util.h"
#include "service/core/diskscan-thread.h"

namespace kestel {

int32_t DriveMap::read() {
    return read(diskscanMapPath());
}

int32_t DriveMap::read(const std::string& path) {
    entries.clear();
    count = 0;
    std::optional<std::string> bytes;
    try {
        bytes = kvz::os::readWholeFile(path);
    } catch (const std::exception&) {
        return -1;
    }
    if (!bytes) return -1;
    for (const auto& record : kvz::os::decodeDiskMap(*bytes)) {
        // Records of one drive need not be adjacent: each is merged into the existing entry, so
        // count stays equal to entries.size(). Ordinals 0 and 2 are stored as disks 1 and 3.
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const DriveEntry& e) { return e.drive == record.driveNumber; });
        if (entry != entries.end()) {
            entry->disks.push_back(record.diskOrdinal + 1);
        } else {
            entries.push_back({record.driveNumber, {record.diskOrdinal + 1}});
            ++count;
        }
    }
    return 0;
}

// Appends to out without clearing it; duplicates are checked only among the disks of this map.
void DriveMap::getDisks(std::vector<DiskRecord>& out) const {
    std::vector<int32_t> seen;
    for (const auto& entry : entries) {
        for (int32_t disk : entry.disks) {
            if (std::find(seen.begin(), seen.end(), disk) != seen.end()) continue;
            seen.push_back(disk);
            out.push_back({u"", disk, 0, 0});
        }
    }
}

int32_t DriveMap::assignDisks(Fileinfo& record) const {
    for (const auto& entry : entries) {
        if (entry.drive == record.drive) {
            record.disks = entry.disks;
            return 0;
        }
    }
    record.disks.clear();
    return -1;
}

}  // namespace kestel
