/*
 * Turns the stored records of an object back into blocks on their way downstream. begin_operation
 * takes the coding number from the object's description, handle_data passes each record on or
 * feeds it to the decoder, and end_operation closes the decoder before the end message goes on.
 * The decoder writes through blocks_, whose open() and ship() supply and send the output blocks,
 * so decoded data leaves from inside the decode calls. The state in coder_ lasts from one record
 * to the next.
 */
#include "pipeline/decompressor-task.h"

#include <ace/Message_Block.h>

#include <cerrno>
#include <cstring>

#include "framework/log/message-format.h"

using kvz::nullrun::has_code;

Compress_Unzip_Task::Compress_Unzip_Task(const std::string& name, OKR_Task* parent, int32_t verbosity,
                                         int32_t task_id, int32_t algorithm)
    : Compress_Task(name, parent, verbosity, task_id, algorithm) {}

Compress_Unzip_Task::Compress_Unzip_Task(const std::string& name, OKR_Log_Context* log_context,
                                         OKR_Task* parent, int32_t task_id, int32_t algorithm)
    : Compress_Task(name, log_context, parent, task_id, algorithm) {}

Compress_Unzip_Task::~Compress_Unzip_Task() = default;

std::span<unsigned char> Compress_Unzip_Task::Blocks::open() {
    if (task_.new_output_block() != 0) {
        task_.fail("handle_data(mb)", "(new_output_block() == 0) not satisfied: " + okr_errno_text(ENOMEM));
    }
    ACE_Message_Block& mb = *task_.out_block_;
    mb.wr_ptr(mb.base());  // decoded bytes hold the blocks' own headers
    return {reinterpret_cast<unsigned char*>(mb.base()), task_.layout_.record()};
}

void Compress_Unzip_Task::Blocks::ship(std::size_t used) {
    ACE_Message_Block& mb = *task_.out_block_;
    // The unused tail is cleared so that a block leaves at full record size: with a record of 1000
    // bytes and 600 used, bytes 600 to 999 become zero. used must not exceed the record, or the
    // unsigned subtraction wraps.
    std::memset(mb.base() + used, 0, task_.layout_.record() - used);
    mb.wr_ptr(mb.base() + task_.layout_.record());
    // The payload length stands in the decoded header, so it is known only now, and it is read
    // before the block is handed on.
    task_.payload_bytes_ = ds64_add32(task_.payload_bytes_, task_.h_length(task_.out_block_));
    task_.send_downstream(task_.out_block_);
}

void Compress_Unzip_Task::begin_operation(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "begin_operation(mb)";
    OKR_Object_Description* od = begin_object(mb, op);
    const int32_t algorithm = od->rlCompression();
    // The stored object info names the code; one without a code cannot be decoded.
    if (algorithm != kvz::nullrun::kNone && !has_code(algorithm)) {
        kvz::pipeline::stored_object_fault(
            *this, od,
            "its object info names the compression " + std::to_string(algorithm) + ", which has no code");
    }
    // The object's own number replaces the one given by the constructor or set_algorithm;
    // handle_data chooses its path by it.
    coder_.algorithm = algorithm;
    in_operation_ = true;
    send_downstream(mb);
}

bool Compress_Unzip_Task::handle_data(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "handle_data(mb)";
    kvz::pipeline::require_operation(*this, op, in_operation_, true);
    if (mb->rd_ptr() != mb->base()) fail(op, "(mb->rd_ptr() == mb->base()) not satisfied.");
    // The block's size and valid length are the stored object's.
    const std::string problem = kvz::pipeline::stored_block_problem(*mb, layout_);
    if (!problem.empty()) kvz::pipeline::stored_object_fault(*this, current_description(), problem);
    const uint32_t length = h_length(mb);
    if (coder_.algorithm == kvz::nullrun::kNone) {
        // Without coding both totals grow by the same length.
        coder_.coded += length;
        payload_bytes_ = ds64_add32(payload_bytes_, length);
        send_downstream(mb);  // stored uncompressed
        return false;
    }
    const auto* coded = reinterpret_cast<const unsigned char*>(mb->base()) + layout_.header;
    try {
        kvz::nullrun::decode(coder_, {coded, length}, blocks_);
    } catch (const kvz::nullrun::Error& e) {
        kvz::pipeline::stored_object_fault(*this, current_description(), e.what());
    }
    return false;
}

void Compress_Unzip_Task::handle_progress(OKR_MB_Handle mb) {
    if (auto* p = okr_block_pointer<OKR_Progress_Info>(*mb)) {
        if (const OKR_Object_Description* od = current_description()) p->setName(od->fileName());
        p->setBytes(payload_bytes_);
        p->setDouble1(coded_bytes());
    }
    send_downstream(mb);
}

void Compress_Unzip_Task::end_operation(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "end_operation(mb)";
    kvz::pipeline::require_operation(*this, op, in_operation_, true);
    try {
        // The decoder gets blocks_ once more, so it can still ship output here. This has to
        // precede the end message, and a fault throws before that message is sent.
        kvz::nullrun::end_decode(coder_, blocks_);
    } catch (const kvz::nullrun::Error& e) {
        kvz::pipeline::stored_object_fault(*this, current_description(), e.what());
    }
    out_block_.reset();
    in_operation_ = false;
    send_downstream(mb);
}
