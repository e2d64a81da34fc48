/*
 * Checks that an object's header length H and block size B form a usable record, that message
 * blocks match it, and that calls come in a valid sequence. The problem functions return an empty
 * string when the check holds and otherwise a text for the caller to report. checked_layout turns
 * such a text into a failed check, while stored_object_fault raises its reason as an error about
 * the stored data.
 */
#include "pipeline/block-format.h"

#include <ace/Message_Block.h>

#include <sstream>

#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"
#include "framework/task/block-header.h"
#include "framework/task/object-description.h"
#include "framework/task/okr-task.h"
#include "framework/task/zuq-exception.h"
#include "framework/text/wide.h"

namespace kvz::pipeline {

std::string layout_problem(int64_t header, int64_t block) {
    const std::string values = " (H = " + std::to_string(header) + ", B = " + std::to_string(block) + ")";
    if (header < kMinHeaderLength) return "(header length >= 20) not satisfied." + values;
    if (block <= 0) return "(block size > 0) not satisfied." + values;
    // H = 24 with B = 4096 gives 4120 and passes; B = 4097 gives 4121, no multiple of 4, and is
    // refused.
    const int64_t record = header + block;
    if (record % 4 != 0 || record >= (int64_t{1} << 31)) {
        return "(H + B a multiple of 4 below 2^31) not satisfied." + values;
    }
    return {};
}

BlockLayout checked_layout(OKR_Task& task, std::string_view operation, const OKR_Object_Description* od,
                           const char* file, int line) {
    // The code relies on okr_fail_check not returning, since od is dereferenced right after this
    // test.
    if (od == nullptr) {
        okr_fail_check(task.log_context(), task.task_id(), file, line, task.scope(operation),
                       "(object description != 0) not satisfied.");
    }
    const std::string problem = layout_problem(od->headerLength(), od->blockSizeDisc());
    if (!problem.empty())
        okr_fail_check(task.log_context(), task.task_id(), file, line, task.scope(operation), problem);
    // Both values are positive and their sum is below 2^31 by now, so the casts lose nothing.
    return BlockLayout{static_cast<uint32_t>(od->headerLength()), static_cast<uint32_t>(od->blockSizeDisc())};
}

// Returns only when the state equals the required one; the thrown text names the condition that
// was not met.
void require_operation(const OKR_Task& task, std::string_view operation, bool in_operation, bool required) {
    if (in_operation == required) return;
    throw OKR_AssertionText(task.scope(operation) + ":\n Invalid event sequence (" +
                            (required ? "in_operation()" : "! in_operation()") + " not satisfied).");
}

std::string block_problem(const ACE_Message_Block& mb, const BlockLayout& layout) {
    if (mb.rd_ptr() != mb.base()) return "(mb->rd_ptr() == mb->base()) not satisfied.";
    if (mb.length() != layout.record()) {
        return "(mb->length() == H + B) not satisfied. (length " + std::to_string(mb.length()) + ", H + B " +
               std::to_string(layout.record()) + ")";
    }
    return {};
}

std::string stored_block_problem(const ACE_Message_Block& mb, const BlockLayout& layout) {
    if (mb.length() != layout.record()) {
        return "a block of " + std::to_string(mb.length()) + " bytes where the object's blocks have " +
               std::to_string(layout.record());
    }
    // Read only after the length test, so a block too short for its header is turned away before.
    const uint32_t valid = okr_h_length(mb);
    if (valid > layout.block) {
        return "a block says it holds " + std::to_string(valid) + " bytes, more than its " +
               std::to_string(layout.block);
    }
    return {};
}

// Ends by throwing. The set is marked first, so the mark stays after the exception; without od or
// its parent nothing is marked and the text names no object.
void stored_object_fault(const OKR_Task& task, OKR_Object_Description* od, const std::string& reason) {
    ObjSetDescr* set = od ? od->parent() : nullptr;
    std::string text = "The stored data ";
    if (set) {
        set->set_storedObjectGone(true);
        text += "object " + kvz::toMultibyte(set->mux_filename()) + " of backup " +
                kvz::toMultibyte(set->description()) + " ";
    }
    text += "cannot be read back: " + reason + ".";
    throw ZUQException(new ZOLT_LOG_Message(2, okr_msg_verbosity(zuq::ZUQ5002E.number), zuq::ZUQ5002E.number,
                                            0, task.task_id(), win_msgid_format(zuq::ZUQ5002E, text)));
}

std::string sequence_text(dsStruct64_t s) {
    std::ostringstream os;
    os << s;
    return os.str();
}

}  // namespace kvz::pipeline
