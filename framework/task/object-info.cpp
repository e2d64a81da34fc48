/*
 * Converts the object-info record between its struct and its stored bytes, and prints it. encode()
 * writes each field at its version 31 offset. decode() picks the layout from the version number in
 * the first four bytes, checks the length against it and reads the 32-bit fields through one table
 * that holds both offsets. A field added to the record therefore needs its place in encode(), in
 * the table and in the trace output.
 */
#include "framework/task/object-info.h"

#include <bit>
#include <cstring>

#include "platform/os/byte-order.h"

namespace {

namespace L = objinfo_layout;
using kvz::bytes::getLE32;
using kvz::bytes::getLE64;
using kvz::bytes::putLE32;
using kvz::bytes::putLE64;

// The stored bits are taken as two's complement, so FF FF FF FF reads as -1.
int32_t geti(const unsigned char* b, size_t off) {
    return static_cast<int32_t>(getLE32(b + off));
}
void puti(unsigned char* b, size_t off, int32_t v) {
    putLE32(b + off, static_cast<uint32_t>(v));
}

// The 32-bit fields decode reads: where each stands in version 31 and in version 30. The file size
// (64 bits in 31, 32 bits with its sign in 30) is read beside the table.
struct ReadField {
    // A function that returns a reference, since some of the fields lie in the nested attributes
    // and one member pointer type could not reach both levels.
    int32_t& (*field)(ObjInfo&);
    size_t v31;
    size_t v30;
};

// For example, iFileNum is read at byte 104 of a version 31 record and at byte 96 of a version 30
// record.
constexpr ReadField kReadFields[] = {
    {[](ObjInfo& r) -> int32_t& { return r.attributes.fl_mode; }, L::kMode, L::kMode},
    {[](ObjInfo& r) -> int32_t& { return r.attributes.fl_uid; }, L::kUid, L::kUid},
    {[](ObjInfo& r) -> int32_t& { return r.attributes.fl_gid; }, L::kGid, L::kGid},
    {[](ObjInfo& r) -> int32_t& { return r.attributes.fl_mtime; }, L::kMtime, L::kMtime},
    {[](ObjInfo& r) -> int32_t& { return r.attributes.fl_ctime; }, L::kCtime, L::kCtime},
    {[](ObjInfo& r) -> int32_t& { return r.attributes.fl_atime; }, L::kAtime, L::kAtime},
    {[](ObjInfo& r) -> int32_t& { return r.store_type; }, L::kStoreType, L::kV30StoreType},
    {[](ObjInfo& r) -> int32_t& { return r.imuxIndex; }, L::kMuxIndex, L::kV30MuxIndex},
    {[](ObjInfo& r) -> int32_t& { return r.iRlCompression; }, L::kCompression, L::kV30Compression},
    {[](ObjInfo& r) -> int32_t& { return r.iBlockSizeDisk; }, L::kBlockSizeDisk, L::kV30BlockSizeDisk},
    {[](ObjInfo& r) -> int32_t& { return r.iBlockSizeVorn; }, L::kBlockSizeVorn, L::kV30BlockSizeVorn},
    {[](ObjInfo& r) -> int32_t& { return r.iNumMultiplex; }, L::kNumMultiplex, L::kV30NumMultiplex},
    {[](ObjInfo& r) -> int32_t& { return r.iHeaderVersion; }, L::kHeaderVersion, L::kV30HeaderVersion},
    {[](ObjInfo& r) -> int32_t& { return r.iHeaderLength; }, L::kHeaderLength, L::kV30HeaderLength},
    {[](ObjInfo& r) -> int32_t& { return r.iFileNum; }, L::kFileNum, L::kV30FileNum},
};

// Proves at compile time that each four-byte read ends inside the shorter length decode() accepts
// for its layout: iFileNum ends at 104 + 4 = 108 of 112, and at 96 + 4 = 100 of 100.
constexpr bool fieldsFit() {
    for (const ReadField& f : kReadFields) {
        if (f.v31 + 4 > ObjInfo::kSize || f.v30 + 4 > L::kV30Size) return false;
    }
    return true;
}
static_assert(fieldsFit());

}  // namespace

ObjInfo::Bytes ObjInfo::encode() const {
    // The braces zero the array, which gives the gaps between fields, such as bytes 4 to 7 and 36
    // to 39, their fixed value.
    Bytes out{};
    unsigned char* b = out.data();
    puti(b, L::kVersion, version);
    puti(b, L::kMode, attributes.fl_mode);
    puti(b, L::kUid, attributes.fl_uid);
    puti(b, L::kGid, attributes.fl_gid);
    puti(b, L::kMtime, attributes.fl_mtime);
    puti(b, L::kCtime, attributes.fl_ctime);
    puti(b, L::kAtime, attributes.fl_atime);
    putLE32(b + L::kDev, attributes.fl_dev);
    putLE64(b + L::kFileSize, static_cast<uint64_t>(attributes.fl_size));
    putLE32(b + L::kPad, attributes.fl_pad);
    // The double is stored as its bit pattern, so that it gets the same byte order as the
    // integers.
    putLE64(b + L::kDoubleSize, std::bit_cast<uint64_t>(attributes.size));
    puti(b, L::kStoreType, store_type);
    puti(b, L::kMuxIndex, imuxIndex);
    puti(b, L::kCompression, iRlCompression);
    puti(b, L::kBlockSizeDisk, iBlockSizeDisk);
    puti(b, L::kBlockSizeVorn, iBlockSizeVorn);
    puti(b, L::kNumMultiplex, iNumMultiplex);
    puti(b, L::kHeaderVersion, iHeaderVersion);
    puti(b, L::kHeaderLength, iHeaderLength);
    puti(b, L::kFileNum, iFileNum);
    return out;
}

bool ObjInfo::decode(const unsigned char* b, size_t length, ObjInfo& out) {
    // Four bytes must be there before the version can be read.
    if (b == nullptr || length < 4) return false;
    const int32_t v = geti(b, L::kVersion);
    // The required length depends on the version: 100 bytes are enough for version 30 but too few
    // for 31, and another version fails at any length.
    if (v == kVersion ? length < kSize : v == kOldVersion ? length < L::kV30Size : true) return false;
    const bool current = v == kVersion;
    // Starting from a new record gives the fields that are not read, such as fl_dev, their
    // defaults and not what out held before.
    ObjInfo r;
    r.version = v;
    for (const ReadField& f : kReadFields) f.field(r) = geti(b, current ? f.v31 : f.v30);
    r.attributes.fl_size = current ? static_cast<int64_t>(getLE64(b + L::kFileSize))
                                   : geti(b, L::kV30FileSize);  // widened with its sign
    out = r;
    return true;
}

std::ostream& operator<<(std::ostream& os, const ObjInfo& i) {
    const FileAttributes& a = i.attributes;
    // fl_size goes out as a double, so at the stream's default precision 1048576 appears as
    // 1.04858e+06.
    os << "ObjInfo[version=" << i.version << ", FileAttributes[fl_mode=" << a.fl_mode
       << ", fl_uid=" << a.fl_uid << ", fl_gid=" << a.fl_gid << ", fl_mtime=" << a.fl_mtime
       << ", fl_ctime=" << a.fl_ctime << ", fl_atime=" << a.fl_atime << ", fl_dev=" << a.fl_dev
       << ", fl_size=" << static_cast<double>(a.fl_size) << ", fl_pad=" << a.fl_pad << ", size=" << a.size
       << "] , store_type=" << i.store_type << ", imuxIndex=" << i.imuxIndex
       << ", iRlCompression=" << i.iRlCompression << ", iBlockSizeDisk=" << i.iBlockSizeDisk
       << ", iBlockSizeVorn=" << i.iBlockSizeVorn << ", iNumMultiplex=" << i.iNumMultiplex
       << ", iHeaderVersion=" << i.iHeaderVersion << ", iHeaderLength=" << i.iHeaderLength
       << ", iFileNum=" << i.iFileNum << "] ";
    return os;
}
