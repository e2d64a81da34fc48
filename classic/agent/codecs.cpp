/*
 * Run-length coders and their expanders, plus a plain copy and a function that only counts, all
 * with one calling form. A coder works from the front until the source ends or the next step might
 * not fit, and reports in *read and *written how far it got, so a caller can go on from there.
 * Results are 0, -1 for bad arguments, -2 when nothing was written, and -3 from one expander for a
 * bad count. The byte-wise pairs share their loops and differ in count width, run limit and
 * marker, which must agree between compressor and expander.
 */
#include "classic/agent/codecs.h"

#include <cstring>

#include "classic/agent/agent-state.h"
#include "platform/os/byte-order.h"

namespace kvz::classic::agent {

namespace {

// The shared argument check; minTarget is the space the target must exceed.
bool badArgs(const unsigned char* src, int srcSpace, int srcLen, int* read, unsigned char* dst, int dstSpace,
             int* written, int minTarget) {
    // The target must be larger than minTarget, not equal to it: with 4, a target of 5 bytes
    // passes. On failure the counts that were given are set to 0, so no stale value is used.
    if (src && dst && read && written && srcSpace > 0 && srcLen > 0 && srcLen <= srcSpace &&
        dstSpace > minTarget)
        return false;
    if (read) *read = 0;
    if (written) *written = 0;
    return true;
}

// A record's extra count: one byte, or 16 bits.
void putCount(unsigned char* dst, int& o, int countBytes, int extra) {
    if (countBytes == 1) {
        dst[o++] = static_cast<unsigned char>(extra);
    } else {
        // Low byte first: an extra count of 300 is stored as 2C 01.
        bytes::putLE16(dst + o, static_cast<uint16_t>(extra));
        o += 2;
    }
}

// The counts out; -2 when nothing was written.
int finish(int* read, int* written, int i, int o) {
    *read = i;
    *written = o;
    // Repeating the same call after -2 would again write nothing; the caller has to bring more
    // target space or more source.
    return o == 0 ? -2 : 0;
}

// Byte runs: 0x80, byte, extra count (countBytes wide); up to `literal` equal bytes as themselves.
int byteCompress(const unsigned char* src, int srcSpace, int srcLen, int* read, unsigned char* dst,
                 int dstSpace, int* written, int countBytes, int maxExtra, int literal) {
    if (badArgs(src, srcSpace, srcLen, read, dst, dstSpace, written, 0)) return -1;
    // The size of a full record. The callers pass a literal limit equal to it (3 or 4), so neither
    // form can run past the target once this much is free.
    const int room = 2 + countBytes;
    int i = 0, o = 0;
    while (i < srcLen && dstSpace - o >= room) {
        const unsigned char b = src[i];
        // Counts the equal bytes after the first, so a run is extra + 1 long. With a limit of 255,
        // a run of 300 is split into 256 and 44.
        int extra = 0;
        while (i + 1 + extra < srcLen && extra < maxExtra && src[i + 1 + extra] == b) ++extra;
        // 0x80 is the marker itself, so even a single one needs a record: 80 80 00. With a literal
        // limit of 3, three bytes 41 are copied as they are, while four become 80 41 03.
        if (b != 0x80 && extra + 1 <= literal) {
            for (int k = 0; k <= extra; ++k) dst[o++] = b;
        } else {
            dst[o++] = 0x80;
            dst[o++] = b;
            putCount(dst, o, countBytes, extra);
        }
        i += extra + 1;
    }
    return finish(read, written, i, o);
}

// Zero runs: 0x00, extra count (countBytes wide); every other byte as itself.
int nullCompress(const unsigned char* src, int srcSpace, int srcLen, int* read, unsigned char* dst,
                 int dstSpace, int* written, int countBytes, int maxExtra) {
    // Passing countBytes as the minimum makes sure that at least one whole zero record fits.
    if (badArgs(src, srcSpace, srcLen, read, dst, dstSpace, written, countBytes)) return -1;
    const int room = 1 + countBytes;
    int i = 0, o = 0;
    while (i < srcLen && dstSpace - o >= room) {
        if (src[i] != 0) {
            dst[o++] = src[i++];
            continue;
        }
        // Every zero becomes a record, even a lone one, which grows to 00 00 with a one-byte
        // count; five zeros become 00 04.
        int extra = 0;
        while (i + 1 + extra < srcLen && extra < maxExtra && src[i + 1 + extra] == 0) ++extra;
        dst[o++] = 0;
        putCount(dst, o, countBytes, extra);
        i += extra + 1;
    }
    return finish(read, written, i, o);
}

// The expander of both byte families: `marker` starts a record of the run's byte (when withByte,
// else a run of the marker itself) and its extra count; a record cut at the source's end or a run
// that does not fit stops the loop.
int runExpand(const unsigned char* src, int srcSpace, int srcLen, int* read, unsigned char* dst, int dstSpace,
              int* written, int countBytes, unsigned char marker, bool withByte) {
    if (badArgs(src, srcSpace, srcLen, read, dst, dstSpace, written, 0)) return -1;
    const int head = withByte ? 2 : 1;
    int i = 0, o = 0;
    while (i < srcLen && o < dstSpace) {
        if (src[i] != marker) {
            dst[o++] = src[i++];
            continue;
        }
        // A record cut at the source's end is left unread, with *read at its marker, so the caller
        // can offer it again together with the bytes that follow.
        if (i + head + countBytes > srcLen) break;
        const unsigned char b = withByte ? src[i + 1] : marker;
        // The stored count leaves out the first byte: 80 41 03 expands to four bytes 41.
        const int run = 1 + (countBytes == 1 ? src[i + head] : bytes::getLE16(src + i + head));
        // Runs are not split. One that does not fit as a whole waits for the next call, so the
        // target needs room for the longest run.
        if (o + run > dstSpace) break;
        std::memset(dst + o, b, static_cast<size_t>(run));
        o += run;
        i += head + countBytes;
    }
    return finish(read, written, i, o);
}

// The 1 to 3 bytes behind the whole words, once every whole word was consumed.
void trailing(const unsigned char* src, int srcLen, int& i, unsigned char* dst, int dstSpace, int& o) {
    // For a source of 11 bytes, words is 8 and rest is 3. If the word loop stopped before 8, the
    // rest must wait, or bytes would be skipped.
    const int words = srcLen / 4 * 4;
    const int rest = srcLen - words;
    if (rest > 0 && i == words && dstSpace - o >= rest) {
        std::memcpy(dst + o, src + i, static_cast<size_t>(rest));
        i += rest;
        o += rest;
    }
}

}  // namespace

int RunLengthCompress(const unsigned char* s, int ss, int sl, int* r, unsigned char* d, int ds, int* w) {
    // A record takes three bytes, so runs of up to three are no longer as plain bytes. The longest
    // run in one record is 256.
    return byteCompress(s, ss, sl, r, d, ds, w, 1, 255, 3);
}
int RunLengthExpand(const unsigned char* s, int ss, int sl, int* r, unsigned char* d, int ds, int* w) {
    return runExpand(s, ss, sl, r, d, ds, w, 1, 0x80, true);
}
int RunLengthCompressLong(const unsigned char* s, int ss, int sl, int* r, unsigned char* d, int ds, int* w) {
    // The two-byte count makes a record four bytes, hence the literal limit of 4. The longest run
    // in one record is 4096.
    return byteCompress(s, ss, sl, r, d, ds, w, 2, 4095, 4);
}
int RunLengthExpandLong(const unsigned char* s, int ss, int sl, int* r, unsigned char* d, int ds, int* w) {
    return runExpand(s, ss, sl, r, d, ds, w, 2, 0x80, true);
}
int RunLengthNullCompress(const unsigned char* s, int ss, int sl, int* r, unsigned char* d, int ds, int* w) {
    return nullCompress(s, ss, sl, r, d, ds, w, 1, 255);
}
int RunLengthNullExpand(const unsigned char* s, int ss, int sl, int* r, unsigned char* d, int ds, int* w) {
    // The marker is also the byte repeated, so a record holds just the marker and its count.
    return runExpand(s, ss, sl, r, d, ds, w, 1, 0, false);
}
int RunLengthNullCompressLong(const unsigned char* s, int ss, int sl, int* r, unsigned char* d, int ds,
                              int* w) {
    return nullCompress(s, ss, sl, r, d, ds, w, 2, 4095);
}
int RunLengthNullExpandLong(const unsigned char* s, int ss, int sl, int* r, unsigned char* d, int ds,
                            int* w) {
    return runExpand(s, ss, sl, r, d, ds, w, 2, 0, false);
}

int RunLengthNullCompressFast(const unsigned char* src, int srcSpace, int srcLen, int* read,
                              unsigned char* dst, int dstSpace, int* written) {
    if (badArgs(src, srcSpace, srcLen, read, dst, dstSpace, written, 4)) return -1;
    const int words = srcLen / 4 * 4;
    // A zero run writes two words, so o must stay below the last whole word. For a target of 18
    // bytes this is 12: a record at offset 8 ends at 16.
    const int lastSlot = dstSpace / 4 * 4 - 4;
    int i = 0, o = 0;
    while (i < words && o < lastSlot) {
        if (bytes::getLE32(src + i) != 0) {
            // Copying through memcpy lets both buffers start at any address.
            std::memcpy(dst + o, src + i, 4);
            i += 4;
            o += 4;
            continue;
        }
        uint32_t count = 1;
        while (i + 4 * static_cast<int>(count) < words && count < 256 &&
               bytes::getLE32(src + i + 4 * count) == 0)
            ++count;
        bytes::putLE32(dst + o, 0);
        // Three zero words become a zero word and a 2, 8 bytes for 12. A single zero word grows
        // from 4 bytes to 8.
        bytes::putLE32(dst + o + 4, count - 1);
        o += 8;
        i += 4 * static_cast<int>(count);
    }
    trailing(src, srcLen, i, dst, dstSpace, o);
    return finish(read, written, i, o);
}

int RunLengthNullExpandFast(const unsigned char* src, int srcSpace, int srcLen, int* read, unsigned char* dst,
                            int dstSpace, int* written) {
    if (badArgs(src, srcSpace, srcLen, read, dst, dstSpace, written, 0)) return -1;
    const int words = srcLen / 4 * 4;
    const int full = dstSpace / 4 * 4;
    int i = 0, o = 0;
    while (i < words && o < full) {
        const uint32_t word = bytes::getLE32(src + i);
        if (word != 0) {
            std::memcpy(dst + o, src + i, 4);
            i += 4;
            o += 4;
            continue;
        }
        // The count word must lie within the whole words too; otherwise the zero word stays unread
        // for the next call.
        if (i + 8 > words) break;
        const uint32_t extra = bytes::getLE32(src + i + 4);
        // Checked before the multiplication below, where a large count would overflow an int. This
        // return does not set *read or *written.
        if (extra > 256) {
            trace(1, __FILE__, __LINE__, "RunLengthNullExpandFast(): Error: lwRepeatM1 > 256 !!!");
            return -3;
        }
        const int run = 4 * static_cast<int>(extra + 1);
        if (o + run > full) break;
        std::memset(dst + o, 0, static_cast<size_t>(run));
        o += run;
        i += 8;
    }
    // Copies nothing when the loop stopped at a record, because i is then still short of the last
    // whole word.
    trailing(src, srcLen, i, dst, dstSpace, o);
    return finish(read, written, i, o);
}

int RunLengthCopy(const unsigned char* src, int srcSpace, int srcLen, int* read, unsigned char* dst,
                  int dstSpace, int* written) {
    if (badArgs(src, srcSpace, srcLen, read, dst, dstSpace, written, 0)) return -1;
    // A target smaller than the source takes what fits, and *read tells the caller where to go on.
    const int n = srcLen < dstSpace ? srcLen : dstSpace;
    std::memcpy(dst, src, static_cast<size_t>(n));
    *read = *written = n;
    return 0;
}

// Reports the counts RunLengthCopy() would, but does not touch the target, which keeps its old
// content.
int RunLengthNoOp(const unsigned char* src, int srcSpace, int srcLen, int* read, unsigned char* dst,
                  int dstSpace, int* written) {
    if (badArgs(src, srcSpace, srcLen, read, dst, dstSpace, written, 0)) return -1;
    *read = *written = srcLen < dstSpace ? srcLen : dstSpace;
    return 0;
}

}  // namespace kvz::classic::agent
