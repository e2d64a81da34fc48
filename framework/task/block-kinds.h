// Kinds of the message blocks that travel between pipeline stages, and the
// functions that build control blocks.
//
// A kind is the block's ACE message type: DATA is ACE's data type, the control
// kinds are ACE user types. Pointer blocks carry an address at their read pointer
// and do not own the object; word blocks carry a small payload of their own. The
// done notice's payload is 16 bytes {task id, zero, 64-bit address of the
// description}: it never leaves the process, so it keeps the whole address.
#pragma once

#include <ace/Message_Block.h>

#include <cstdint>
#include <string>

#include "framework/task/mb-handle.h"

class OKR_Object_Description;
class ObjSetDescr;
class OKR_Progress_Info;

enum OKR_BlockKind : int32_t {
    DATA = 1,
    EOS = 513,
    BEGIN_OPERATION = 514,
    END_OPERATION = 515,
    BEGIN_SESSION = 516,
    END_SESSION = 517,
    LOG_MESSAGE = 518,
    DONE_MESSAGE = 519,
    PROGRESS_MESSAGE = 520,
    ENSURE_SESSION = 521,
    MESSAGE_SENTINEL = 522,
};

// "<name> (type==<kind>). ", the name "<not recognized by message_type_name()>"
// for unknown kinds.
std::string okr_message_type_name(int32_t kind);

// A pointer block of the given kind: data area of size 0 starting at p. A null
// pointer gives a block that carries nothing (its read pointer is null).
OKR_MB_Handle okr_make_message(int32_t kind, const void* p);

// A word block: its own 16-byte data area from ACE's current default allocator,
// word1 at offset 0, zero at 4, word2 at 8 (machine order), write pointer at 16.
OKR_MB_Handle okr_make_message(int32_t kind, int32_t word1, uint64_t word2);

// Payload of a done notice.
struct OKR_DoneRecord {
    static constexpr size_t kSize = 16;
    int32_t task_id = 0;
    uint64_t address = 0;  // of the finished operation's OKR_Object_Description

    OKR_Object_Description* description() const {
        return reinterpret_cast<OKR_Object_Description*>(static_cast<uintptr_t>(address));
    }
    // Reads the payload at the block's read pointer; a block shorter than kSize
    // gives task id 0 and address 0.
    static OKR_DoneRecord read(const ACE_Message_Block& mb);
};

// A DONE_MESSAGE block for the given task and description.
OKR_MB_Handle okr_make_done_message(int32_t task_id, const OKR_Object_Description* od);

// The object a pointer block carries (its read pointer), typed by the caller.
template <typename T>
T* okr_block_pointer(const ACE_Message_Block& mb) {
    return reinterpret_cast<T*>(mb.rd_ptr());
}
