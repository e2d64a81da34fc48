#include "framework/task/object-info.h"

#include <bit>
#include <cstring>

namespace {

namespace L = objinfo_layout;

void put32(unsigned char* b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
}

void put64(unsigned char* b, size_t off, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get32(const unsigned char* b, size_t off) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{b[off + i]} << (8 * i);
    return v;
}

uint64_t get64(const unsigned char* b, size_t off) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{b[off + i]} << (8 * i);
    return v;
}

int32_t geti(const unsigned char* b, size_t off) {
    return static_cast<int32_t>(get32(b, off));
}
void puti(unsigned char* b, size_t off, int32_t v) {
    put32(b, off, static_cast<uint32_t>(v));
}

}  // namespace

ObjInfo::Bytes ObjInfo::encode() const {
    Bytes out{};
    unsigned char* b = out.data();
    puti(b, L::kVersion, version);
    puti(b, L::kMode, attributes.fl_mode);
    puti(b, L::kUid, attributes.fl_uid);
    puti(b, L::kGid, attributes.fl_gid);
    puti(b, L::kMtime, attributes.fl_mtime);
    puti(b, L::kCtime, attributes.fl_ctime);
    puti(b, L::kAtime, attributes.fl_atime);
    put32(b, L::kDev, attributes.fl_dev);
    put64(b, L::kFileSize, static_cast<uint64_t>(attributes.fl_size));
    put32(b, L::kPad, attributes.fl_pad);
    put64(b, L::kDoubleSize, std::bit_cast<uint64_t>(attributes.size));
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
    if (b == nullptr || length < 4) return false;
    const int32_t v = geti(b, L::kVersion);
    if (v == kVersion ? length < kSize : v == kOldVersion ? length < L::kV30Size : true) return false;
    ObjInfo r;
    r.version = v;
    r.attributes.fl_mode = geti(b, L::kMode);
    r.attributes.fl_uid = geti(b, L::kUid);
    r.attributes.fl_gid = geti(b, L::kGid);
    r.attributes.fl_mtime = geti(b, L::kMtime);
    r.attributes.fl_ctime = geti(b, L::kCtime);
    r.attributes.fl_atime = geti(b, L::kAtime);
    if (v == kVersion) {
        r.attributes.fl_size = static_cast<int64_t>(get64(b, L::kFileSize));
        r.store_type = geti(b, L::kStoreType);
        r.imuxIndex = geti(b, L::kMuxIndex);
        r.iRlCompression = geti(b, L::kCompression);
        r.iBlockSizeDisk = geti(b, L::kBlockSizeDisk);
        r.iBlockSizeVorn = geti(b, L::kBlockSizeVorn);
        r.iNumMultiplex = geti(b, L::kNumMultiplex);
        r.iHeaderVersion = geti(b, L::kHeaderVersion);
        r.iHeaderLength = geti(b, L::kHeaderLength);
        r.iFileNum = geti(b, L::kFileNum);
    } else {
        r.attributes.fl_size = geti(b, L::kV30FileSize);  // widened with its sign
        r.store_type = geti(b, L::kV30StoreType);
        r.imuxIndex = geti(b, L::kV30MuxIndex);
        r.iRlCompression = geti(b, L::kV30Compression);
        r.iBlockSizeDisk = geti(b, L::kV30BlockSizeDisk);
        r.iBlockSizeVorn = geti(b, L::kV30BlockSizeVorn);
        r.iNumMultiplex = geti(b, L::kV30NumMultiplex);
        r.iHeaderVersion = geti(b, L::kV30HeaderVersion);
        r.iHeaderLength = geti(b, L::kV30HeaderLength);
        r.iFileNum = geti(b, L::kV30FileNum);
    }
    out = r;
    return true;
}

std::ostream& operator<<(std::ostream& os, const ObjInfo& i) {
    const FileAttributes& a = i.attributes;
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
