// The layout of the data blocks of one stored object and the checks that every
// stage makes on it before it passes anything on.
//
// A data block is H + B bytes: an H-byte header (magic, stream index, valid length,
// sequence high, sequence low; framework/task/block-header.h) and B payload bytes.
// It always travels and is stored at its full size: read position at its base,
// write position at the end of its capacity. H and B come from the description of
// the object that the BOF block names. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/task/ds64.h"

class ACE_Message_Block;
class OKR_Object_Description;
class OKR_Task;

namespace kvz::pipeline {

inline constexpr int32_t kMinHeaderLength = 20;

struct BlockLayout {
    uint32_t header = 0;  // H
    uint32_t block = 0;   // B
    uint32_t record() const { return header + block; }
};

// Empty when H and B can lay out blocks (H >= 20, B > 0, H + B a multiple of 4 below
// 2^31), else the condition that fails.
std::string layout_problem(int64_t header, int64_t block);

// The layout of od. A missing description or a layout that fails the check is
// reported as internal error 301 of `task` for `operation` and thrown as
// OKR_AssertionText.
BlockLayout checked_layout(OKR_Task& task, std::string_view operation, const OKR_Object_Description* od,
                           const char* file = __builtin_FILE(), int line = __builtin_LINE());

// The event-order check of the stages: when `in_operation` is not `required`, throws
// OKR_AssertionText "<task>::<operation>:\n Invalid event sequence (in_operation() not
// satisfied)." (with "! in_operation()" when the stage must be out of operation).
void require_operation(const OKR_Task& task, std::string_view operation, bool in_operation, bool required);

// Empty when mb is a whole block of `layout` (read position at its base, exactly
// H + B readable bytes), else the condition that fails.
std::string block_problem(const ACE_Message_Block& mb, const BlockLayout& layout);

// A block whose bytes the restore side cannot take, in words for the user (no condition
// text): empty when mb is a whole block of `layout` whose valid length fits it. The bytes
// come from the store, so a problem is a fault of the stored object.
std::string stored_block_problem(const ACE_Message_Block& mb, const BlockLayout& layout);

// A stored data object whose bytes cannot be decoded (a block of another size, a header or a
// code that no writer of this system makes) is a lasting fault of that object, never an
// internal error of the run: marks the set of `od` (ObjSetDescr::storedObjectGone), so that
// each of its files is given up at once without a retry, and throws ZUQException with
// ZUQ5002E naming the data object and `reason`. The other sets of the run go on.
[[noreturn]] void stored_object_fault(const OKR_Task& task, OKR_Object_Description* od,
                                      const std::string& reason);

// The next sequence number: one more, carried from the low word into the high word.
inline dsStruct64_t next_sequence(dsStruct64_t s) {
    return ds64_add32(s, 1);
}

// "[dsStruct64_t=<hi>*4*1024^3+<lo>]"
std::string sequence_text(dsStruct64_t s);

}  // namespace kvz::pipeline
