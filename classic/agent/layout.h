// The stored layout of the earlier generation: the object information record (versions 0 to 2),
// the 24-byte block header of multiplexed streams, object names and the file-space registration.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/vrqapi/vrqapi.h"
#include "storage/run/newest-backup-id.h"

namespace kvz::classic::agent {

inline constexpr const char* kSingleSpace = kEarlierEngineFilespace;
inline constexpr const char* kMuxSpace = "zuqmux";
inline constexpr const char* kHighLevel = kEarlierEngineHighLevel;
inline constexpr int32_t kStoreStandard = 0;
inline constexpr int32_t kStoreStub = 1;
inline constexpr int kHeaderLength = 24;
inline constexpr size_t kObjInfoV2Size = 91;  // the bytes a version 2 record is written with

struct MuxId {
    int32_t procId = -1;
    int32_t sequence = -1;
    uint32_t hostIp = 0;
    bool operator==(const MuxId&) const = default;
};

// Field by field; offsets in the comments are those of the stored record.
struct ObjectInfo {
    int32_t version = 2;                              // 0
    std::string drive;                                // 4, 11 bytes
    uint64_t created = 0, accessed = 0, written = 0;  // 15, 23, 31: 100-ns units since 1601
    uint32_t sizeHigh = 0, sizeLow = 0;               // 39, 43
    int32_t storeType = kStoreStandard;               // 47
    MuxId mux;                                        // 51, 55, 59
    int32_t compression = 0;                          // 63
    int32_t diskBlock = 0, vornBlock = 0, files = 1, reserved = 0, headerLength = kHeaderLength,
            stream = 0;  // 67..87

    uint64_t size() const { return (uint64_t{sizeHigh} << 32) | sizeLow; }
    void setSize(uint64_t s) {
        sizeHigh = static_cast<uint32_t>(s >> 32);
        sizeLow = static_cast<uint32_t>(s);
    }
};

// The record as stored: 91 bytes for version 2, 47 for version 0, 67 for version 1.
std::string encodeObjectInfo(const ObjectInfo& info);
// Reads a stored record of `length` bytes; fields beyond it are 0. Version 0 gets the standard
// store type and the mux id {-1, -1, 0}.
ObjectInfo decodeObjectInfo(const char* bytes, size_t length);

struct BlockHeader {
    int32_t version = 1;
    int32_t headerLength = kHeaderLength;
    int32_t stream = 0;
    int32_t totalLength = kHeaderLength;
    bool last = false;
};
void writeBlockHeader(unsigned char* at, const BlockHeader& h);
BlockHeader readBlockHeader(const unsigned char* at);

// The file-space registration of the single-file space, or of the multiplexed one (kind 2).
struct FsRegistration {
    vlqRegFSData data{};
};
int init_fs_registration(FsRegistration* reg, int kind);
// The registration record in its stored byte form (529 bytes, pointers as 32-bit slots, 0).
std::array<unsigned char, 529> registrationBytes(int kind);

// The low-level name of a multiplexed data object: the delimiter + "mux%d_%d.host_%08x".
std::string muxLowName(char delimiter, const MuxId& id);
// Windows file times (100-ns units since 1601) from and to Unix times in nanoseconds.
uint64_t fileTimeFromUnixNs(int64_t ns);
int64_t unixNsFromFileTime(uint64_t ft);

}  // namespace kvz::classic::agent
