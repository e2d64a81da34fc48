/*
 * Turns object infos, block headers and space registrations into bytes at fixed little-endian
 * offsets, and reads infos and headers back. The backup job stores an encoded info with each
 * object, and the query and delete jobs decode it to rebuild the file's full name. Writer and
 * reader share no table of offsets, so a change to one must be made in the other. Two further
 * functions convert between Unix nanoseconds and file times counted from 1601.
 */
#include "classic/agent/layout.h"

#include <cstdio>
#include <cstring>

#include "platform/os/byte-order.h"

namespace kvz::classic::agent {

std::string encodeObjectInfo(const ObjectInfo& info) {
    // Each version adds fields at the end: version 0 stops at byte 47 and version 1 at 67, and the
    // six words written after that end at byte 91.
    const size_t size = info.version == 0 ? 47 : info.version == 1 ? 67 : kObjInfoV2Size;
    std::string out(size, '\0');
    char* p = out.data();
    bytes::putLE32(p, static_cast<uint32_t>(info.version));
    // At most 10 characters are copied into bytes 4 to 14, so byte 14 stays zero and ends even a
    // full-length drive.
    std::memcpy(p + 4, info.drive.data(), std::min<size_t>(info.drive.size(), 10));
    bytes::putLE64(p + 15, info.created);
    bytes::putLE64(p + 23, info.accessed);
    bytes::putLE64(p + 31, info.written);
    bytes::putLE32(p + 39, info.sizeHigh);
    bytes::putLE32(p + 43, info.sizeLow);
    if (size <= 47) return out;
    bytes::putLE32(p + 47, static_cast<uint32_t>(info.storeType));
    bytes::putLE32(p + 51, static_cast<uint32_t>(info.mux.procId));
    bytes::putLE32(p + 55, static_cast<uint32_t>(info.mux.sequence));
    bytes::putLE32(p + 59, info.mux.hostIp);
    bytes::putLE32(p + 63, static_cast<uint32_t>(info.compression));
    if (size <= 67) return out;
    const int32_t v2[] = {info.diskBlock, info.vornBlock,    info.files,
                          info.reserved,  info.headerLength, info.stream};
    for (size_t i = 0; i < 6; ++i) bytes::putLE32(p + 67 + 4 * i, static_cast<uint32_t>(v2[i]));
    return out;
}

ObjectInfo decodeObjectInfo(const char* bytes, size_t length) {
    char buf[255] = {};
    // Bytes the input lacks stay zero and those past the buffer are dropped. A 67-byte version 1
    // info therefore reads 0 for its block sizes, file count and stream without a case of its own.
    std::memcpy(buf, bytes, std::min<size_t>(length, sizeof buf));
    ObjectInfo info;
    auto i32 = [&](size_t at) { return static_cast<int32_t>(bytes::getLE32(buf + at)); };
    info.version = i32(0);
    info.drive = std::string(buf + 4, strnlen(buf + 4, 11));
    info.created = bytes::getLE64(buf + 15);
    info.accessed = bytes::getLE64(buf + 23);
    info.written = bytes::getLE64(buf + 31);
    info.sizeHigh = bytes::getLE32(buf + 39);
    info.sizeLow = bytes::getLE32(buf + 43);
    // Version 0 has none of the later fields, so it is described as one standard file without
    // compression or block headers.
    if (info.version == 0) {
        info.storeType = kStoreStandard;
        info.mux = MuxId{};
        info.compression = 0;
        info.files = 1;
        info.headerLength = 0;
        return info;
    }
    info.storeType = i32(47);
    info.mux = MuxId{i32(51), i32(55), bytes::getLE32(buf + 59)};
    info.compression = i32(63);
    info.diskBlock = i32(67);
    info.vornBlock = i32(71);
    info.files = i32(75);
    info.reserved = i32(79);
    info.headerLength = i32(83);
    info.stream = i32(87);
    return info;
}

void writeBlockHeader(unsigned char* at, const BlockHeader& h) {
    // The fields end at byte 16, so the header is cleared first; otherwise old buffer contents
    // could stay in its remaining bytes.
    std::memset(at, 0, kHeaderLength);
    bytes::putLE32(at, static_cast<uint32_t>(h.version));
    bytes::putLE32(at + 4, static_cast<uint32_t>(h.headerLength));
    bytes::putLE32(at + 8, static_cast<uint32_t>(h.stream));
    bytes::putLE32(at + 12, static_cast<uint32_t>(h.totalLength));
    at[16] = h.last ? 1 : 0;
}

BlockHeader readBlockHeader(const unsigned char* at) {
    BlockHeader h;
    h.version = static_cast<int32_t>(bytes::getLE32(at));
    h.headerLength = static_cast<int32_t>(bytes::getLE32(at + 4));
    h.stream = static_cast<int32_t>(bytes::getLE32(at + 8));
    h.totalLength = static_cast<int32_t>(bytes::getLE32(at + 12));
    h.last = at[16] != 0;
    return h;
}

int init_fs_registration(FsRegistration* reg, int kind) {
    reg->data = vlqRegFSData{};
    reg->data.stVersion = 1;
    reg->data.fsName = kind == 2 ? kMuxSpace : kSingleSpace;
    reg->data.fsType = "Backint2";
    reg->data.fsAttr.driveLetter = 'C';
    // The length counts the five letters of WinNT and the closing zero, which the copy below takes
    // along.
    reg->data.fsAttr.fsInfoLength = 6;
    std::memcpy(reg->data.fsAttr.fsInfo, "WinNT", 6);
    return 0;
}

std::array<unsigned char, 529> registrationBytes(int kind) {
    FsRegistration reg;
    init_fs_registration(&reg, kind);
    // Bytes not set below, such as those between the version and the drive letter at 26, stay
    // zero.
    std::array<unsigned char, 529> out{};
    bytes::putLE16(out.data(), reg.data.stVersion);
    out[26] = static_cast<unsigned char>(reg.data.fsAttr.driveLetter);
    bytes::putLE16(out.data() + 27, reg.data.fsAttr.fsInfoLength);
    std::memcpy(out.data() + 29, reg.data.fsAttr.fsInfo, reg.data.fsAttr.fsInfoLength);
    return out;
}

std::string muxLowName(char delimiter, const MuxId& id) {
    char buf[96];
    // Delimiter /, process 1234, sequence 1 and address 0x7f000001 give /mux1234_1.host_7f000001.
    std::snprintf(buf, sizeof buf, "%cmux%d_%d.host_%08x", delimiter, id.procId, id.sequence, id.hostIp);
    return buf;
}

namespace {
constexpr int64_t kEpochDelta = 116444736000000000LL;  // 1601 to 1970 in 100-ns units
}

uint64_t fileTimeFromUnixNs(int64_t ns) {
    // The division drops what is below 100 ns: 250 ns gives the delta plus 2, and converting that
    // back gives 200.
    return static_cast<uint64_t>(ns / 100 + kEpochDelta);
}
int64_t unixNsFromFileTime(uint64_t ft) {
    return (static_cast<int64_t>(ft) - kEpochDelta) * 100;
}

}  // namespace kvz::classic::agent
