#include "framework/task/object-info.h"

#include <bit>
#include <cstring>

namespace {

using namespace objinfo_layout;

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

int32_t geti(const unsigned char* b, size_t off) { return static_cast<int32_t>(get32(b, off)); }
void puti(unsigned char* b, size_t off, int32_t v) { put32(b, off, static_cast<uint32_t>(v)); }

}  // namespace

ObjInfo::Bytes ObjInfo::encode() const {
  Bytes out{};
  unsigned char* b = out.data();
  puti(b, kVersion, version);
  puti(b, kMode, attributes.fl_mode);
  puti(b, kUid, attributes.fl_uid);
  puti(b, kGid, attributes.fl_gid);
  puti(b, kMtime, attributes.fl_mtime);
  puti(b, kCtime, attributes.fl_ctime);
  puti(b, kAtime, attributes.fl_atime);
  put32(b, kDev, attributes.fl_dev);
  put64(b, kFileSize, static_cast<uint64_t>(attributes.fl_size));
  put32(b, kPad, attributes.fl_pad);
  put64(b, kDoubleSize, std::bit_cast<uint64_t>(attributes.size));
  puti(b, kStoreType, store_type);
  puti(b, kMuxIndex, imuxIndex);
  puti(b, kCompression, iRlCompression);
  puti(b, kBlockSizeDisk, iBlockSizeDisk);
  puti(b, kBlockSizeVorn, iBlockSizeVorn);
  puti(b, kNumMultiplex, iNumMultiplex);
  puti(b, kHeaderVersion, iHeaderVersion);
  puti(b, kHeaderLength, iHeaderLength);
  puti(b, kFileNum, iFileNum);
  return out;
}

bool ObjInfo::decode(const unsigned char* b, size_t length, ObjInfo& out) {
  if (b == nullptr || length < 4) return false;
  const int32_t v = geti(b, kVersion);
  if (v == kVersion ? length < kSize : v == kOldVersion ? length < kV30Size : true) return false;
  ObjInfo r;
  r.version = v;
  r.attributes.fl_mode = geti(b, kMode);
  r.attributes.fl_uid = geti(b, kUid);
  r.attributes.fl_gid = geti(b, kGid);
  r.attributes.fl_mtime = geti(b, kMtime);
  r.attributes.fl_ctime = geti(b, kCtime);
  r.attributes.fl_atime = geti(b, kAtime);
  if (v == kVersion) {
    r.attributes.fl_size = static_cast<int64_t>(get64(b, kFileSize));
    r.store_type = geti(b, kStoreType);
    r.imuxIndex = geti(b, kMuxIndex);
    r.iRlCompression = geti(b, kCompression);
    r.iBlockSizeDisk = geti(b, kBlockSizeDisk);
    r.iBlockSizeVorn = geti(b, kBlockSizeVorn);
    r.iNumMultiplex = geti(b, kNumMultiplex);
    r.iHeaderVersion = geti(b, kHeaderVersion);
    r.iHeaderLength = geti(b, kHeaderLength);
    r.iFileNum = geti(b, kFileNum);
  } else {
    r.attributes.fl_size = geti(b, kV30FileSize);  // widened with its sign
    r.store_type = geti(b, kV30StoreType);
    r.imuxIndex = geti(b, kV30MuxIndex);
    r.iRlCompression = geti(b, kV30Compression);
    r.iBlockSizeDisk = geti(b, kV30BlockSizeDisk);
    r.iBlockSizeVorn = geti(b, kV30BlockSizeVorn);
    r.iNumMultiplex = geti(b, kV30NumMultiplex);
    r.iHeaderVersion = geti(b, kV30HeaderVersion);
    r.iHeaderLength = geti(b, kV30HeaderLength);
    r.iFileNum = geti(b, kV30FileNum);
  }
  out = r;
  return true;
}

std::ostream& operator<<(std::ostream& os, const ObjInfo& i) {
  const FileAttributes& a = i.attributes;
  os << "ObjInfo[version=" << i.version << ", FileAttributes[fl_mode=" << a.fl_mode << ", fl_uid=" << a.fl_uid
     << ", fl_gid=" << a.fl_gid << ", fl_mtime=" << a.fl_mtime << ", fl_ctime=" << a.fl_ctime
     << ", fl_atime=" << a.fl_atime << ", fl_dev=" << a.fl_dev << ", fl_size=" << static_cast<double>(a.fl_size)
     << ", fl_pad=" << a.fl_pad << ", size=" << a.size << "] , store_type=" << i.store_type
     << ", imuxIndex=" << i.imuxIndex << ", iRlCompression=" << i.iRlCompression
     << ", iBlockSizeDisk=" << i.iBlockSizeDisk << ", iBlockSizeVorn=" << i.iBlockSizeVorn
     << ", iNumMultiplex=" << i.iNumMultiplex << ", iHeaderVersion=" << i.iHeaderVersion
     << ", iHeaderLength=" << i.iHeaderLength << ", iFileNum=" << i.iFileNum << "] ";
  return os;
}
