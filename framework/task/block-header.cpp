/*
 * Reads and writes the fixed header at the front of a data block in little-endian order, whatever
 * the host's own order. The raw-buffer functions leave the length check to their caller, while the
 * accessors on ACE blocks pass through headerOf, which checks the buffer before a word is touched.
 * Nothing here moves the block's read or write pointer.
 */
#include "framework/task/block-header.h"

#include <ace/Message_Block.h>

#include <cstring>
#include <stdexcept>

#include "platform/os/byte-order.h"

namespace okr_block_header {

uint32_t getWord(const unsigned char* base, size_t offset) {
    return kvz::bytes::getLE32(base + offset);
}

void putWord(unsigned char* base, size_t offset, uint32_t value) {
    kvz::bytes::putLE32(base + offset, value);
}

// Copies the words as found; the magic is not compared with kMagic, so that test is left to the
// caller.
Fields read(const unsigned char* base) {
    Fields f;
    f.magic = getWord(base, kMagicOffset);
    f.index = getWord(base, kIndexOffset);
    f.length = getWord(base, kValidLengthOffset);
    f.sequence.hi = getWord(base, kSequenceHighOffset);
    f.sequence.lo = getWord(base, kSequenceLowOffset);
    return f;
}

void write(unsigned char* base, const Fields& f) {
    putWord(base, kMagicOffset, f.magic);
    putWord(base, kIndexOffset, f.index);
    putWord(base, kValidLengthOffset, f.length);
    putWord(base, kSequenceHighOffset, f.sequence.hi);
    putWord(base, kSequenceLowOffset, f.sequence.lo);
}

}  // namespace okr_block_header

namespace {

const unsigned char* headerOf(const ACE_Message_Block& mb) {
    // size() is the buffer's capacity, not the filled length, so a header can be set before the
    // write pointer has moved. Zero-size pointer blocks are refused here, which keeps the
    // accessors off the objects they point to.
    if (mb.base() == nullptr || mb.size() < okr_block_header::kLength) {
        throw std::out_of_range("data block shorter than its 20-byte header");
    }
    return reinterpret_cast<const unsigned char*>(mb.base());
}

unsigned char* headerOf(ACE_Message_Block& mb) {
    // Casting const away is valid because the caller's block is not const; the detour keeps the
    // length check in one place.
    return const_cast<unsigned char*>(headerOf(static_cast<const ACE_Message_Block&>(mb)));
}

}  // namespace

using namespace okr_block_header;

uint32_t okr_h_magic(const ACE_Message_Block& mb) {
    return getWord(headerOf(mb), kMagicOffset);
}
void okr_set_h_magic(ACE_Message_Block& mb, uint32_t v) {
    putWord(headerOf(mb), kMagicOffset, v);
}
uint32_t okr_h_index(const ACE_Message_Block& mb) {
    return getWord(headerOf(mb), kIndexOffset);
}
void okr_set_h_index(ACE_Message_Block& mb, uint32_t v) {
    putWord(headerOf(mb), kIndexOffset, v);
}
uint32_t okr_h_length(const ACE_Message_Block& mb) {
    return getWord(headerOf(mb), kValidLengthOffset);
}
void okr_set_h_length(ACE_Message_Block& mb, uint32_t v) {
    putWord(headerOf(mb), kValidLengthOffset, v);
}

dsStruct64_t okr_h_sequence(const ACE_Message_Block& mb) {
    const unsigned char* h = headerOf(mb);
    return {getWord(h, kSequenceHighOffset), getWord(h, kSequenceLowOffset)};
}

void okr_set_h_sequence(ACE_Message_Block& mb, dsStruct64_t s) {
    // The high and low words are stored separately, so threads sharing one block must order their
    // access themselves.
    unsigned char* h = headerOf(mb);
    putWord(h, kSequenceHighOffset, s.hi);
    putWord(h, kSequenceLowOffset, s.lo);
}

void okr_clear_header(ACE_Message_Block& mb) {
    // The magic is wiped as well; the payload from offset 20 on stays as it was.
    std::memset(headerOf(mb), 0, kLength);
}
