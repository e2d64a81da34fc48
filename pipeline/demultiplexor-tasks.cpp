/*
 * Splits one stored object into its streams and checks each stream's order. The input stage
 * receives messages for the whole object set: it answers begin, end and progress messages with new
 * ones, one for each object of the set, and moves each data block itself to the stage its header
 * names. The output stage passes on what it receives and compares block sequence numbers with its
 * own counter. Both stages keep an operation flag and a current description, set at the begin
 * message, on which the later handlers rely. The stream table must be filled before the first
 * begin message.
 */
#include "pipeline/demultiplexor-tasks.h"

#include <ace/Message_Block.h>

#include <memory>

#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"

// ---------------------------------------------------------------- Demultiplexor_Input_Task

Demultiplexor_Input_Task::Demultiplexor_Input_Task(const std::string& name, OKR_Task* parent,
                                                   int32_t n_streams, int32_t verbosity, int32_t task_id)
    : Multiplexor_Base_Task(name, parent, verbosity, task_id),
      n_streams_(n_streams),
      streams_(static_cast<std::size_t>(n_streams > 0 ? n_streams : 0), nullptr) {}

Demultiplexor_Input_Task::~Demultiplexor_Input_Task() = default;

int Demultiplexor_Input_Task::set_streams(OKR_Task* const* streams) {
    // The table's size was fixed by the constructor, so the caller's array must hold at least
    // n_streams() entries; a null array clears the table. A negative stream count gives an empty
    // table.
    for (std::size_t i = 0; i < streams_.size(); ++i) streams_[i] = streams ? streams[i] : nullptr;
    return 0;
}

int Demultiplexor_Input_Task::send_to(OKR_Task* task, OKR_MB_Handle& mb) {
    if (task != nullptr && LOG_context_->verbosity() >= LOG__DEBUG) {
        // The type is read and traced before the put, because afterwards the block belongs to the
        // receiving task, whose thread may already have consumed it.
        const int kind = mb->msg_type();
        okr_trace_line(LOG__DEBUG, __FILE__, __LINE__, LOG_context_, "::send_to(task, mb)",
                       task->name() + ": sending " + OKR_Task::message_type_name(kind) + " (type " +
                           std::to_string(kind) + ")...");
    }
    if (task != nullptr && task->put(mb.get()) != -1) {
        mb.release();
        return 0;
    }
    OKR_Task::release_payload(mb.get());
    okr_log_internal_error(LOG_context_, 0, __FILE__, __LINE__, "::send_to(task, mb)",
                           "ACE call failed: `task.put(mb.get())' returned -1; returning.");
    return -1;
}

void Demultiplexor_Input_Task::route(std::string_view operation, OKR_Task* task, OKR_MB_Handle mb) {
    // A null task takes the same path as a refused put, since send_to returns -1 for both.
    if (send_to(task, mb) != 0) throw OKR_AssertionText(scope(operation) + ": task.put(mb.get()) == -1.");
}

const ObjSetDescr& Demultiplexor_Input_Task::checked_set(std::string_view op,
                                                         const OKR_Object_Description* od) {
    kvz::pipeline::checked_layout(*this, op, od);
    const ObjSetDescr* set = od->parent();
    if (set == nullptr) fail(op, "(object set != 0) not satisfied.");
    const int32_t n = set->numObjects();
    // An empty set passes, and then no stream gets a message. The upper bound leaves streams free
    // to stay unused: with 3 streams, objects numbered 2 and 0 are accepted and stream 1 is left
    // out, while 4 objects are refused.
    if (n < 0 || n > n_streams_) {
        fail(op, "(numObjects <= n_streams()) not satisfied. (numObjects " + std::to_string(n) +
                     ", n_streams " + std::to_string(n_streams_) + ")");
    }
    std::vector<bool> taken(streams_.size(), false);
    for (int32_t i = 0; i < n; ++i) {
        const OKR_Object_Description* object = set->object(i);
        if (object == nullptr) fail(op, "(object " + std::to_string(i) + " != 0) not satisfied.");
        kvz::pipeline::checked_layout(*this, op, object);
        const int32_t f = object->fileNum();
        const std::string which = " (object " + std::to_string(i) + ", iFileNum " + std::to_string(f) + ")";
        // The range test has to come first, since f indexes both streams_ and taken below. A
        // number seen twice is refused because two objects would otherwise send their begin
        // messages to the same stage.
        if (f < 0 || f >= n_streams_) fail(op, "(iFileNum < n_streams()) not satisfied." + which);
        if (streams_[f] == nullptr) fail(op, "(streams()[iFileNum] != 0) not satisfied." + which);
        if (taken[f]) fail(op, "(each iFileNum once) not satisfied." + which);
        taken[f] = true;
    }
    return *set;
}

void Demultiplexor_Input_Task::begin_operation(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "begin_operation(mb)";
    require(op, false);
    auto* od = okr_block_pointer<OKR_Object_Description>(*mb);
    const ObjSetDescr& set = checked_set(op, od);
    // This is the layout of the set's description, not of a single object; handle_data measures
    // the blocks of the operation against it. Both checks run before the flag is set, so a refused
    // set leaves the stage outside an operation.
    layout_ = kvz::pipeline::checked_layout(*this, op, od);
    in_operation_ = true;
    sequence_n_ = dsStruct64_t{0, 0};
    set_current_description(od);
    trace(LOG__DEBUG, op, "Duplicating BOF block to all successors...");
    for (int32_t i = 0; i < set.numObjects(); ++i) {
        OKR_Object_Description* object = set.object(i);
        trace(LOG__DEBUG, op,
              "Sending copied BOF block to stream[" + std::to_string(object->fileNum()) + "]...");
        // The new message points at the object inside the set, not at a copy of it. The received
        // block is not forwarded.
        route(op, streams_[object->fileNum()], make_message(BEGIN_OPERATION, object));
    }
}

void Demultiplexor_Input_Task::end_operation(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "end_operation(mb)";
    require(op, true);
    if (log_context()->verbosity() >= LOG__VERBOSE) {
        trace(LOG__VERBOSE, op, "EOF block has sequence number " + kvz::pipeline::sequence_text(sequence_n_));
    }
    sequence_n_ = dsStruct64_t{0, 0};
    auto* od = okr_block_pointer<OKR_Object_Description>(*mb);
    // The flag falls before the set is checked, so the operation is over here even when that check
    // throws.
    in_operation_ = false;
    // The end message brings its own description, so the set is checked again before its file
    // numbers index streams_ below.
    const ObjSetDescr& set = checked_set(op, od);
    trace(LOG__DEBUG, op, "Sending EOF block to all successors...");
    for (int32_t i = 0; i < set.numObjects(); ++i) {
        OKR_Object_Description* object = set.object(i);
        trace(LOG__DEBUG, op, "Sending EOF block to stream[" + std::to_string(object->fileNum()) + "]...");
        route(op, streams_[object->fileNum()], make_message(END_OPERATION, object));
    }
}

bool Demultiplexor_Input_Task::handle_data(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "handle_data(mb)";
    require(op, true);
    if (mb->rd_ptr() != mb->base()) fail(op, "(mb->rd_ptr() == mb->base()) not satisfied.");
    // The block's bytes are the stored object's: a block cut short (an object ending mid-block), a
    // bad magic or a stream the set does not have is a fault of that object.
    auto damaged = [this](const std::string& reason) {
        kvz::pipeline::stored_object_fault(*this, current_description(), reason);
    };
    const std::string problem = kvz::pipeline::stored_block_problem(*mb, layout_);
    // The size has to be proved before the magic and the stream index are read from the header.
    // damaged() throws, so the lines after each call may rely on the condition it guards.
    if (!problem.empty()) damaged(problem);
    const uint32_t magic_actual = h_magic(mb);
    const uint32_t stream_index = h_index(mb);
    if (log_context()->verbosity() >= LOG__DEBUG) {
        trace(LOG__DEBUG, op, "magic_actual=" + std::to_string(magic_actual));
        trace(LOG__DEBUG, op, "stream_index=" + std::to_string(stream_index));
    }
    if (magic_actual != magic()) damaged("a block does not begin with the mark of a data block");
    // The index is unsigned, so one upper bound is enough: with 4 streams, 0 to 3 pass if the
    // table has an entry there, and 4 is refused.
    if (stream_index >= static_cast<uint32_t>(n_streams()) || streams_[stream_index] == nullptr) {
        damaged("a block names stream " + std::to_string(stream_index) + ", the object has " +
                std::to_string(n_streams()));
    }
    route(op, streams_[stream_index], mb);
    return false;
}

void Demultiplexor_Input_Task::handle_progress(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "handle_progress(mb)";
    std::unique_ptr<OKR_Progress_Info> record(okr_block_pointer<OKR_Progress_Info>(*mb));
    // Detached before require(), which may throw: the record then has a single owner and is freed
    // once.
    mb->base(nullptr, 0, ACE_Message_Block::DONT_DELETE);  // the record is owned here now
    require(op, true);
    const ObjSetDescr* set = current_description()->parent();
    for (int32_t i = 0; record && i < set->numObjects(); ++i) {
        const OKR_Object_Description* object = set->object(i);
        // Each stream needs a record of its own because the receiver takes it over. Only the name
        // and the total size are replaced; the other figures stay those of the received record,
        // which is freed on return.
        auto* copy = new OKR_Progress_Info(*record);
        copy->setName(object->fileName());
        copy->setTotalSize(static_cast<double>(object->fl_size()));
        route(op, streams_[object->fileNum()], make_message(PROGRESS_MESSAGE, copy));
    }
}

// ---------------------------------------------------------------- Demultiplexor_Output_Task

Demultiplexor_Output_Task::Demultiplexor_Output_Task(const std::string& name, OKR_Task* parent,
                                                     uint32_t index, int32_t verbosity, int32_t task_id)
    : Multiplexor_Base_Task(name, parent, verbosity, task_id), index_(index) {}

Demultiplexor_Output_Task::~Demultiplexor_Output_Task() = default;

void Demultiplexor_Output_Task::begin_operation(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "begin_operation(mb)";
    require(op, false);
    auto* od = okr_block_pointer<OKR_Object_Description>(*mb);
    // Called for its check alone; this stage keeps no layout.
    kvz::pipeline::checked_layout(*this, op, od);
    set_current_description(od);
    in_operation_ = true;
    // Numbering starts again at zero for each object, so the first block of an operation must
    // carry 0.
    sequence_n_ = dsStruct64_t{0, 0};
    send_downstream(mb);
}

void Demultiplexor_Output_Task::end_operation(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "end_operation(mb)";
    require(op, true);
    if (log_context()->verbosity() >= LOG__VERBOSE) {
        trace(LOG__VERBOSE, op, "EOF block has sequence number " + kvz::pipeline::sequence_text(sequence_n_));
    }
    in_operation_ = false;
    send_downstream(mb);
}

bool Demultiplexor_Output_Task::handle_data(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "handle_data(mb)";
    if (!in_operation_) return false;  // dropped; a lost block shows as a gap later
    // Read before send_downstream, which takes the block away.
    const dsStruct64_t sequence_n_actual = h_sequence(mb);
    if (log_context()->verbosity() >= LOG__DEBUG) {
        trace(LOG__DEBUG, op,
              "Data block has sequence number " + kvz::pipeline::sequence_text(sequence_n_actual));
    }
    // Gaps, repeats and swapped blocks all fail this one comparison: after blocks 0 and 1, block 2
    // is due, and either 3 or a second 1 throws.
    if (!(sequence_n_actual == sequence_n_)) {
        // A gap in the stored sequence numbers is a fault of the stored object: its consumer never
        // sees the operation end.
        kvz::pipeline::stored_object_fault(*this, current_description(),
                                           "the blocks of stream " + std::to_string(index_) +
                                               " are out of sequence (block " +
                                               kvz::pipeline::sequence_text(sequence_n_actual) + " where " +
                                               kvz::pipeline::sequence_text(sequence_n_) + " is due)");
    }
    send_downstream(mb);
    // The counter moves on only after the block was sent, so it names the block due next.
    sequence_n_ = kvz::pipeline::next_sequence(sequence_n_);
    return false;
}

void Demultiplexor_Output_Task::handle_progress(OKR_MB_Handle mb) {
    send_downstream(mb);
}
