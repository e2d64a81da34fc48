// The disk map: which drive lies on which physical disk, as diskscan writes it and the service
// reads it. A file of 8-byte records without header, each two little-endian signed 32-bit
// integers: the drive number (-1 when unknown) and the disk's ordinal from 0 in order of first
// appearance. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvz::os {

struct DiskMapRecord {
    int32_t driveNumber = -1;  // Disks::driveNumber of the drive's root
    int32_t diskOrdinal = 0;   // 0-based, in order of first appearance
    bool operator==(const DiskMapRecord&) const = default;
};

constexpr size_t kDiskMapRecordSize = 8;

std::string encodeDiskMapRecord(const DiskMapRecord& record);
// Every whole record of the bytes; a trailing partial record is ignored.
std::vector<DiskMapRecord> decodeDiskMap(std::string_view bytes);
// The records of a map file; none (empty) when it does not exist. Other failures throw OsError.
std::vector<DiskMapRecord> readDiskMapFile(const std::string& path);

}  // namespace kvz::os
