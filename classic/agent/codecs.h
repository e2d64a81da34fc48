// Run-length codecs on one chunk at a time. Every codec takes (source, source space, source
// length, bytes read, target, target space, bytes written) and returns 0, -1 for invalid
// arguments (both counts then 0), -2 when nothing was produced, -3 for corrupt input
// (RunLengthNullExpandFast only). Counts and words are little-endian; no record is ever split.
#pragma once

namespace kvz::classic::agent {

using Codec = int (*)(const unsigned char* src, int srcSpace, int srcLen, int* read, unsigned char* dst,
                      int dstSpace, int* written);

int RunLengthCompress(const unsigned char*, int, int, int*, unsigned char*, int, int*);
int RunLengthExpand(const unsigned char*, int, int, int*, unsigned char*, int, int*);
int RunLengthCompressLong(const unsigned char*, int, int, int*, unsigned char*, int, int*);
int RunLengthExpandLong(const unsigned char*, int, int, int*, unsigned char*, int, int*);
int RunLengthNullCompress(const unsigned char*, int, int, int*, unsigned char*, int, int*);
int RunLengthNullExpand(const unsigned char*, int, int, int*, unsigned char*, int, int*);
int RunLengthNullCompressLong(const unsigned char*, int, int, int*, unsigned char*, int, int*);
int RunLengthNullExpandLong(const unsigned char*, int, int, int*, unsigned char*, int, int*);
int RunLengthNullCompressFast(const unsigned char*, int, int, int*, unsigned char*, int, int*);
int RunLengthNullExpandFast(const unsigned char*, int, int, int*, unsigned char*, int, int*);
int RunLengthCopy(const unsigned char*, int, int, int*, unsigned char*, int, int*);
int RunLengthNoOp(const unsigned char*, int, int, int*, unsigned char*, int, int*);

}  // namespace kvz::classic::agent
