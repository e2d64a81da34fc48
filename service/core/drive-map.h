// Which physical disks lie under each drive, as read from the disk map that diskscan writes.
//
// A plain value owned by the job's parameter object; read once per backup job, then only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/core/fileinfo.h"

namespace kestel {

struct DriveEntry {
    int32_t drive = -1;          // folded device number, as the map gives it
    std::vector<int32_t> disks;  // disk ordinal + 1, in map order
};

class DriveMap {
  public:
    // Reads diskscanMapPath(); -1 when the map cannot be read (the map is then left empty).
    int32_t read();
    int32_t read(const std::string& path);

    // The distinct disks of the map in order of first appearance, as disk records.
    void getDisks(std::vector<DiskRecord>& out) const;
    // The record's disks become those of its drive; -1 (and no disks) when the drive is not listed.
    int32_t assignDisks(Fileinfo& record) const;

    int32_t count = 0;
    std::vector<DriveEntry> entries;
};

}  // namespace kestel
