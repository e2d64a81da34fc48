/*
 * Turns disk map records into fixed 8-byte runs and back, and loads a whole map file through the
 * decoder; the anonymous helpers keep both directions on the same byte order.
 */
#include "platform/os/disk-map.h"

#include "platform/os/byte-order.h"
#include "platform/os/file-util.h"

namespace kvz::os {
namespace {

void putInt32(std::string& out, int32_t value) {
    bytes::appendLE32(out, static_cast<uint32_t>(value));
}

int32_t getInt32(std::string_view at) {
    return static_cast<int32_t>(bytes::getLE32(at.data()));
}

}  // namespace

std::string encodeDiskMapRecord(const DiskMapRecord& record) {
    std::string out;
    putInt32(out, record.driveNumber);
    putInt32(out, record.diskOrdinal);
    return out;
}

std::vector<DiskMapRecord> decodeDiskMap(std::string_view bytes) {
    std::vector<DiskMapRecord> records;
    // Counting in whole records means 20 bytes give two records, at 0 and 8, and the last 4 bytes
    // are left alone.
    for (size_t at = 0; at + kDiskMapRecordSize <= bytes.size(); at += kDiskMapRecordSize)
        records.push_back({getInt32(bytes.substr(at)), getInt32(bytes.substr(at + 4))});
    return records;
}

std::vector<DiskMapRecord> readDiskMapFile(const std::string& path) {
    auto bytes = readWholeFile(path);
    return bytes ? decodeDiskMap(*bytes) : std::vector<DiskMapRecord>{};
}

}  // namespace kvz::os
