// The 112-byte object-info record: a file's attributes and the layout of its
// stored data, kept in every object description and stored byte for byte as the
// object info of the file's stub object.
//
// Layout version 31 is written; 31 and 30 are read. The record is encoded field by
// field, little-endian, never copied as a struct. Plain value type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>

// File attributes (bytes 8 to 63 of the record).
struct FileAttributes {
    int32_t fl_mode = 0;   // mode bits, 16 significant
    int32_t fl_uid = 0;    // owner id, a 16-bit id widened with its sign
    int32_t fl_gid = 0;    // group id, likewise
    int32_t fl_mtime = 0;  // seconds since 1970-01-01 UTC
    int32_t fl_ctime = 0;
    int32_t fl_atime = 0;
    uint32_t fl_dev = 0;  // drive number of the file; 0 where no file was read
    int64_t fl_size = 0;  // bytes
    uint32_t fl_pad = 0;  // no meaning
    double size = 0.0;    // 0.0 as this system writes it
};

struct ObjInfo {
    static constexpr size_t kSize = 112;
    static constexpr int32_t kVersion = 31;
    static constexpr int32_t kOldVersion = 30;
    static constexpr int32_t kHeaderLength = 20;

    int32_t version = kVersion;
    FileAttributes attributes;
    int32_t store_type = 0;
    int32_t imuxIndex = 0;       // number behind the "_" of the multiplexed object's name
    int32_t iRlCompression = 0;  // 0 none, else the compressor's algorithm
    int32_t iBlockSizeDisk = 0;  // payload bytes per data block
    int32_t iBlockSizeVorn = 0;
    int32_t iNumMultiplex = 1;  // streams in the data object
    int32_t iHeaderVersion = 0;
    int32_t iHeaderLength = kHeaderLength;
    int32_t iFileNum = 0;  // stream index of the file within its set

    using Bytes = std::array<unsigned char, kSize>;

    // The record as stored: every byte not named by a field is zero.
    Bytes encode() const;

    // Reads a stored record of layout 31 or 30 into out: version, store_type,
    // imuxIndex, iRlCompression, the block sizes, iNumMultiplex, iHeaderVersion,
    // iHeaderLength, iFileNum, fl_uid, fl_gid, fl_mode, the three times and fl_size;
    // the other fields keep the defaults of a new record. Returns false (out
    // unchanged) for any other version or fewer than the layout's bytes.
    static bool decode(const unsigned char* bytes, size_t length, ObjInfo& out);
};

// Offsets of the version 31 layout.
namespace objinfo_layout {
inline constexpr size_t kVersion = 0;
inline constexpr size_t kMode = 8, kUid = 12, kGid = 16, kMtime = 20, kCtime = 24, kAtime = 28;
inline constexpr size_t kDev = 32, kFileSize = 40, kPad = 48, kDoubleSize = 56;
inline constexpr size_t kStoreType = 72, kMuxIndex = 76, kCompression = 80, kBlockSizeDisk = 84;
inline constexpr size_t kBlockSizeVorn = 88, kNumMultiplex = 92, kHeaderVersion = 96;
inline constexpr size_t kHeaderLength = 100, kFileNum = 104;
// Version 30 differs from fl_atime on: a 32-bit size, then the trailing fields.
inline constexpr size_t kV30FileSize = 36, kV30StoreType = 64, kV30MuxIndex = 68, kV30Compression = 72;
inline constexpr size_t kV30BlockSizeDisk = 76, kV30BlockSizeVorn = 80, kV30NumMultiplex = 84;
inline constexpr size_t kV30HeaderVersion = 88, kV30HeaderLength = 92, kV30FileNum = 96;
inline constexpr size_t kV30Size = 100;

static_assert(kMode == 8 && kAtime + 4 == kDev && kDev + 8 == kFileSize);
static_assert(kFileSize % 8 == 0 && kDoubleSize % 8 == 0 && kDoubleSize + 16 == kStoreType);
static_assert(kFileNum + 8 == ObjInfo::kSize && ObjInfo::kSize % 8 == 0);
static_assert(kV30FileNum + 4 == kV30Size && kV30Size <= ObjInfo::kSize);
}  // namespace objinfo_layout

// Trace form "ObjInfo[version=..., FileAttributes[...], store_type=..., ...] ".
std::ostream& operator<<(std::ostream& os, const ObjInfo& info);
