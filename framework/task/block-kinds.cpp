/*
 * Builds the control messages that stages exchange and names message kinds for log text. A pointer
 * block borrows an address and has size 0, while a word block owns a small record.
 * okr_make_done_message packs a description's address into such a record and OKR_DoneRecord::read
 * unpacks it, so the offsets used in both must stay the same.
 */
#include "framework/task/block-kinds.h"

#include <ace/Message_Block.h>

#include <array>
#include <cstring>
#include <new>
#include <sstream>

namespace {

// Names of the user kinds 513 to 522, in kind order.
constexpr std::array<const char*, 10> kUserKindNames = {
    "EOS",         "BEGIN_OPERATION", "END_OPERATION",    "BEGIN_SESSION",  "END_SESSION",
    "LOG_MESSAGE", "DONE_MESSAGE",    "PROGRESS_MESSAGE", "ENSURE_SESSION", "MESSAGE_SENTINEL",
};

// With non-null data ACE borrows the buffer and will not free it; with null data it allocates size
// bytes itself.
ACE_Message_Block* newBlock(size_t size, int32_t kind, const char* data) {
    return new ACE_Message_Block(size, static_cast<ACE_Message_Block::ACE_Message_Type>(kind), nullptr, data,
                                 nullptr, nullptr, 0, ACE_Time_Value::zero, ACE_Time_Value::max_time);
}

}  // namespace

std::string okr_message_type_name(int32_t kind) {
    const char* name = "<not recognized by message_type_name()>";
    if (kind >= EOS && kind <= MESSAGE_SENTINEL) {
        // The table is indexed by distance from EOS, so 519 gives entry 6, DONE_MESSAGE. New kinds
        // must keep the enum contiguous and the table in the same order.
        name = kUserKindNames[static_cast<size_t>(kind - EOS)];
    } else if (kind == DATA) {
        name = "DATA";
    }
    std::ostringstream os;
    os << name << " (type==" << kind << "). ";
    return os.str();
}

OKR_MB_Handle okr_make_message(int32_t kind, const void* p) {
    static const char placeholder = 0;
    if (p != nullptr) return OKR_MB_Handle(newBlock(0, kind, static_cast<const char*>(p)));
    // Built over a borrowed byte so that ACE allocates nothing, then pointed at null.
    ACE_Message_Block* mb = newBlock(0, kind, &placeholder);
    mb->base(nullptr, 0, ACE_Message_Block::DONT_DELETE);
    return OKR_MB_Handle(mb);
}

OKR_MB_Handle okr_make_message(int32_t kind, int32_t word1, uint64_t word2) {
    OKR_MB_Handle h(newBlock(OKR_DoneRecord::kSize, kind, nullptr));
    // A failed data allocation shows as a null base or a short size; the copies below would then
    // write to invalid memory.
    if (h->base() == nullptr || h->size() < OKR_DoneRecord::kSize) throw std::bad_alloc();
    ACE_Message_Block* mb = h.get();
    char* p = mb->base();
    const int32_t zero = 0;
    std::memcpy(p, &word1, 4);
    std::memcpy(p + 4, &zero, 4);
    std::memcpy(p + 8, &word2, 8);
    // Advances the write pointer; without this length() would stay 0 and OKR_DoneRecord::read
    // would return an empty record.
    mb->wr_ptr(OKR_DoneRecord::kSize);
    return h;
}

OKR_DoneRecord OKR_DoneRecord::read(const ACE_Message_Block& mb) {
    OKR_DoneRecord r;
    if (mb.rd_ptr() == nullptr || mb.length() < kSize) return r;
    std::memcpy(&r.task_id, mb.rd_ptr(), 4);
    std::memcpy(&r.address, mb.rd_ptr() + 8, 8);
    return r;
}

OKR_MB_Handle okr_make_done_message(int32_t task_id, const OKR_Object_Description* od) {
    // Only the address travels, so the description must stay alive until the receiver has finished
    // with it.
    return okr_make_message(DONE_MESSAGE, task_id, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(od)));
}
