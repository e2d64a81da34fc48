// The 20-byte header at the start of every data block's buffer.
//
// Five little-endian 32-bit words counted from the block's base (not its read
// position): magic, stream index, valid payload length, sequence high word,
// sequence low word. The payload follows at offset 20. Every accessor requires a
// buffer of at least 20 bytes and throws std::out_of_range otherwise. The
// functions keep no state; concurrent use on different blocks is safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/task/ds64.h"

class ACE_Message_Block;

namespace okr_block_header {

inline constexpr size_t kLength = 20;
inline constexpr uint32_t kMagic = 123450000;  // 0x075BB290 once the multiplexor stamps it

inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kIndexOffset = 4;
inline constexpr size_t kValidLengthOffset = 8;
inline constexpr size_t kSequenceHighOffset = 12;
inline constexpr size_t kSequenceLowOffset = 16;

static_assert(kIndexOffset == kMagicOffset + 4);
static_assert(kValidLengthOffset == kIndexOffset + 4);
static_assert(kSequenceHighOffset == kValidLengthOffset + 4);
static_assert(kSequenceLowOffset == kSequenceHighOffset + 4);
static_assert(kLength == kSequenceLowOffset + 4);

// The header's fields as values.
struct Fields {
    uint32_t magic = 0;
    uint32_t index = 0;
    uint32_t length = 0;
    dsStruct64_t sequence{0, 0};
};

// Raw buffers of at least kLength bytes.
Fields read(const unsigned char* base);
void write(unsigned char* base, const Fields& fields);

uint32_t getWord(const unsigned char* base, size_t offset);
void putWord(unsigned char* base, size_t offset, uint32_t value);

}  // namespace okr_block_header

// Accessors on a block's buffer (its base, whatever its read position).
uint32_t okr_h_magic(const ACE_Message_Block& mb);
void okr_set_h_magic(ACE_Message_Block& mb, uint32_t magic);
uint32_t okr_h_index(const ACE_Message_Block& mb);
void okr_set_h_index(ACE_Message_Block& mb, uint32_t index);
uint32_t okr_h_length(const ACE_Message_Block& mb);
void okr_set_h_length(ACE_Message_Block& mb, uint32_t length);
dsStruct64_t okr_h_sequence(const ACE_Message_Block& mb);
void okr_set_h_sequence(ACE_Message_Block& mb, dsStruct64_t sequence);
// Sets all 20 header bytes to zero.
void okr_clear_header(ACE_Message_Block& mb);
