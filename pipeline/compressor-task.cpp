/*
 * Turns the block stream of each stored object into null-run code on the backup side. An object
 * starts with begin_operation, which checks the layout and stamps the algorithm into the
 * description, continues with data blocks fed to the encoder, and closes with end_operation. The
 * encoder asks Records for space through open() and hands it back through ship(), so coded blocks
 * go downstream from within handle_data and end_operation. The flag in_operation_ enforces that
 * order, and a failed check ends in fail(), which throws.
 */
#include "pipeline/compressor-task.h"

#include <ace/Message_Block.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"

using kvz::nullrun::has_code;

// ---------------------------------------------------------------- Compress_Task

Compress_Task::Compress_Task(const std::string& name, OKR_Task* parent, int32_t verbosity, int32_t task_id,
                             int32_t algorithm)
    : OKR_Task(name, parent, verbosity, task_id) {
    coder_.algorithm = algorithm;
}

Compress_Task::Compress_Task(const std::string& name, OKR_Log_Context* log_context, OKR_Task* parent,
                             int32_t task_id, int32_t algorithm)
    : OKR_Task(name, log_context, parent, task_id) {
    coder_.algorithm = algorithm;
}

Compress_Task::~Compress_Task() = default;

// Two allocations can fail here: the nothrow new yields null for the block object, and the buffer
// inside it is tested separately. Only the header is zeroed, because ship() clears whatever the
// encoder leaves unused of the payload. On failure out_block_ keeps its former value.
int Compress_Task::new_output_block() {
    const uint32_t record = layout_.record();
    OKR_MB_Handle mb(new (std::nothrow) ACE_Message_Block(record));
    // ACE keeps the block without a buffer when the buffer cannot be allocated.
    if (!mb.get() || !mb->data_block() || !mb->base() || mb->size() < record) {
        errno = ENOMEM;
        return -1;
    }
    std::memset(mb->base(), 0, layout_.header);
    mb->wr_ptr(layout_.header);
    out_block_ = mb;
    return 0;
}

void Compress_Task::fail(std::string_view operation, std::string_view detail, const char* file, int line) {
    okr_fail_check(log_context(), task_id(), file, line, scope(operation), detail);
}

// Nothing of the stage's state is changed until the event order and the layout have passed their
// checks. The coder, the output block and the payload count then start afresh, so nothing carries
// over from the previous object. Setting in_operation_ is left to the caller, which may still have
// checks of its own.
OKR_Object_Description* Compress_Task::begin_object(OKR_MB_Handle& mb, std::string_view operation) {
    kvz::pipeline::require_operation(*this, operation, in_operation_, false);
    auto* od = okr_block_pointer<OKR_Object_Description>(*mb);
    layout_ = kvz::pipeline::checked_layout(*this, operation, od);
    set_current_description(od);
    set_block_size(static_cast<int32_t>(layout_.block));
    coder_.reset();
    out_block_.reset();
    payload_bytes_ = dsStruct64_t{0, 0};
    return od;
}

// ---------------------------------------------------------------- Compress_Zip_Task

Compress_Zip_Task::Compress_Zip_Task(const std::string& name, OKR_Task* parent, int32_t verbosity,
                                     int32_t task_id, int32_t algorithm)
    : Compress_Task(name, parent, verbosity, task_id, algorithm) {}

Compress_Zip_Task::Compress_Zip_Task(const std::string& name, OKR_Log_Context* log_context, OKR_Task* parent,
                                     int32_t task_id, int32_t algorithm)
    : Compress_Task(name, log_context, parent, task_id, algorithm) {}

Compress_Zip_Task::~Compress_Zip_Task() = default;

// Gives the encoder exactly B writable bytes behind the header. A failed allocation cannot be
// returned to the encoder, so it leaves as an exception through fail().
std::span<unsigned char> Compress_Zip_Task::Records::open() {
    if (task_.new_output_block() != 0) {
        task_.fail("handle_data(mb)", "(new_output_block() == 0) not satisfied: " + okr_errno_text(ENOMEM));
    }
    auto* data = reinterpret_cast<unsigned char*>(task_.out_block_->wr_ptr());
    return {data, task_.layout_.block};
}

// Closes the open block, of which the encoder filled `used` bytes; `used` must not exceed B, or
// the unsigned subtraction would wrap. With H = 20, B = 100 and used = 30, bytes 50 to 119 are
// zeroed, the valid length becomes 30 and the write position moves to 120, so the block travels at
// full size.
void Compress_Zip_Task::Records::ship(std::size_t used) {
    ACE_Message_Block& mb = *task_.out_block_;
    const uint32_t header = task_.layout_.header;
    // The filler after the code is zeroed: no uninitialised memory is stored.
    std::memset(mb.base() + header + used, 0, task_.layout_.block - used);
    task_.set_h_length(task_.out_block_, static_cast<uint32_t>(used));
    mb.wr_ptr(mb.base() + task_.layout_.record());
    task_.send_downstream(task_.out_block_);
}

// The algorithm goes into the description before the block is forwarded, so that the stages behind
// this one find it there when they handle the same BEGIN_OPERATION.
void Compress_Zip_Task::begin_operation(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "begin_operation(mb)";
    OKR_Object_Description* od = begin_object(mb, op);
    if (!has_code(coder_.algorithm)) {
        fail(op, "(algorithm == 1 || algorithm == 4) not satisfied. (algorithm " +
                     std::to_string(coder_.algorithm) + ")");
    }
    od->set_iRlCompression(coder_.algorithm);
    short_block_seen_ = false;
    in_operation_ = true;
    send_downstream(mb);
}

// Codes all readable bytes of the block, header included. With H = 20 and B = 100, blocks of 120
// bytes may follow one another; after one of 50 bytes, any further block that is not empty fails.
// Empty blocks are skipped before that check and do not count as short.
bool Compress_Zip_Task::handle_data(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "handle_data(mb)";
    kvz::pipeline::require_operation(*this, op, in_operation_, true);
    const std::size_t n = mb->length();
    if (n > layout_.record()) {
        fail(op, "(mb->length() <= H + B) not satisfied. (length " + std::to_string(n) + ")");
    }
    if (n == 0) return false;
    // Decoding cuts the stream into H + B blocks again: only the last may be short.
    if (short_block_seen_) fail(op, "a data block follows a block shorter than H + B.");
    if (n < layout_.record()) short_block_seen_ = true;
    // The valid length is read from the block's own header, so a block too short to hold one adds
    // nothing to the count.
    if (n >= layout_.header) payload_bytes_ = ds64_add32(payload_bytes_, h_length(mb));
    try {
        kvz::nullrun::encode(coder_, {reinterpret_cast<const unsigned char*>(mb->rd_ptr()), n}, records_);
    } catch (const kvz::nullrun::Error& e) {
        fail(op, e.what());
    }
    return false;
}

// Puts the number of coded bytes so far into the progress record when the block carries one; the
// block is forwarded either way.
void Compress_Zip_Task::handle_progress(OKR_MB_Handle mb) {
    if (auto* p = okr_block_pointer<OKR_Progress_Info>(*mb)) p->setDouble1(coded_bytes());
    send_downstream(mb);
}

// The encoder is finished first, since it may still ship code through records_, and that code has
// to be downstream before END_OPERATION. Clearing in_operation_ lets the next object begin on this
// stage.
void Compress_Zip_Task::end_operation(OKR_MB_Handle mb) {
    kvz::pipeline::require_operation(*this, "end_operation(mb)", in_operation_, true);
    kvz::nullrun::end_encode(coder_, records_);
    out_block_.reset();
    in_operation_ = false;
    send_downstream(mb);
}
