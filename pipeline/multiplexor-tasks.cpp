/*
 * Merges several block streams into one and marks the data blocks so that the streams can be told
 * apart again. An input stage handles one stream in the order BOF, data, EOF, and numbers its data
 * blocks as they pass. The output stage counts the BOFs and EOFs of all streams and lets one of
 * each through. Both guard the order of events with in_operation_, but an input stage refuses a
 * second BOF where the output stage expects several. Sequence numbers and counters hold for one
 * operation and restart with the next.
 */
#include "pipeline/multiplexor-tasks.h"

#include <ace/Message_Block.h>

#include "framework/log/function-trace.h"
#include "framework/task/assertion-text.h"

std::string ordinal_suffix(uint32_t n) {
    switch (n) {
        case 1:
            return "st";
        case 2:
            return "nd";
        case 3:
            return "rd";
        default:
            return "th";
    }
}

// ---------------------------------------------------------------- Multiplexor_Base_Task

Multiplexor_Base_Task::Multiplexor_Base_Task(const std::string& name, OKR_Task* parent, int32_t verbosity,
                                             int32_t task_id)
    : OKR_Task(name, parent, verbosity, task_id) {}

Multiplexor_Base_Task::~Multiplexor_Base_Task() = default;

// The defaults of file and line in the declaration are evaluated at the call, so the report names
// the place of the failed check and not this function.
void Multiplexor_Base_Task::fail(std::string_view operation, std::string_view detail, const char* file,
                                 int line) {
    okr_fail_check(log_context(), task_id(), file, line, scope(operation), detail);
}

// ---------------------------------------------------------------- Multiplexor_Input_Task

Multiplexor_Input_Task::Multiplexor_Input_Task(const std::string& name, OKR_Task* parent, uint32_t index,
                                               int32_t verbosity, int32_t task_id)
    : Multiplexor_Base_Task(name, parent, verbosity, task_id), index_(index) {}

Multiplexor_Input_Task::~Multiplexor_Input_Task() = default;

void Multiplexor_Input_Task::begin_operation(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "begin_operation()";
    // A second BOF before the EOF throws here, while layout and sequence number still belong to
    // the running object.
    require(op, false);
    auto* od = okr_block_pointer<OKR_Object_Description>(*mb);
    // Kept for handle_data(), which measures the blocks of this object against it.
    layout_ = kvz::pipeline::checked_layout(*this, op, od);
    set_current_description(od);
    in_operation_ = true;
    sequence_n_ = dsStruct64_t{0, 0};
    send_downstream(mb);
}

bool Multiplexor_Input_Task::handle_data(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "handle_data(mb)";
    require(op, true);
    // A block stored short or long would make the whole object unreadable.
    const std::string problem = kvz::pipeline::block_problem(*mb, layout_);
    if (!problem.empty()) fail(op, problem);
    // Stamped after the size check, so a refused block uses up no sequence number.
    set_h_magic(mb, magic_);
    set_h_index(mb, index_);
    set_h_sequence(mb, sequence_n_);
    // Tested up front so that the trace texts are not built for each block at lower verbosity.
    if (log_context()->verbosity() >= LOG__DEBUG) {
        trace(LOG__DEBUG, op, "index=" + std::to_string(index_));
        trace(LOG__DEBUG, op, "sequence_n=" + kvz::pipeline::sequence_text(sequence_n_));
        trace(LOG__DEBUG, op, " { BEGIN send_downstream(mb);...");
    }
    send_downstream(mb);
    trace(LOG__DEBUG, op, "   END   send_downstream(mb); }");
    // Advanced after the send: three blocks carry 0, 1 and 2, and the trace in end_operation()
    // then reports 3.
    sequence_n_ = kvz::pipeline::next_sequence(sequence_n_);
    return false;
}

void Multiplexor_Input_Task::end_operation(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "end_operation()";
    require(op, true);
    // This has to come before the reset below. The number equals the count of data blocks sent
    // since the BOF; the EOF block itself is not stamped here.
    if (log_context()->verbosity() >= LOG__VERBOSE) {
        trace(LOG__VERBOSE, op, "EOF block has sequence number " + kvz::pipeline::sequence_text(sequence_n_));
    }
    sequence_n_ = dsStruct64_t{0, 0};
    in_operation_ = false;
    send_downstream(mb);
}

// ---------------------------------------------------------------- Multiplexor_Output_Task

Multiplexor_Output_Task::Multiplexor_Output_Task(const std::string& name, OKR_Task* parent, int32_t n_streams,
                                                 int32_t verbosity, int32_t task_id)
    : Multiplexor_Base_Task(name, parent, verbosity, task_id), n_streams_(n_streams) {}

Multiplexor_Output_Task::~Multiplexor_Output_Task() = default;

void Multiplexor_Output_Task::begin_operation(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "begin_operation()";
    auto* od = okr_block_pointer<OKR_Object_Description>(*mb);
    // Called for its checks alone, on dropped BOFs too; the returned layout is not kept because
    // this class measures no blocks.
    kvz::pipeline::checked_layout(*this, op, od);
    const ObjSetDescr* set = od->parent();
    // fail() throws, so the set is non-null from here on. end_operation() relies on this when it
    // reads the set from the current description.
    if (set == nullptr) fail(op, "(object set != 0) not satisfied.");
    // More objects than streams would leave the object waiting for EOFs that never come.
    if (set->numObjects() > n_streams_) fail(op, "(numObjects <= n_streams()) not satisfied.");
    set_current_description(od);
    // There is no require() here, since further BOFs are expected while the operation runs. Only
    // the first one may reset the counters, or the BOFs and EOFs already seen would be lost.
    if (!in_operation_) {
        in_operation_ = true;
        sequence_n_ = dsStruct64_t{0, 0};
        bofs_seen_ = 0;
        eofs_seen_ = 0;
    }
    ++bofs_seen_;
    const std::string count = std::to_string(bofs_seen_) + ordinal_suffix(bofs_seen_);
    trace(LOG__VERBOSE, op, "This is the " + count + " BOF block that I saw. ");
    if (bofs_seen_ == 1) {
        trace(LOG__VERBOSE, op, "Passing it on (the 1st BOF)...");
        send_downstream(mb);
    } else {
        trace(LOG__VERBOSE, op, "Dropping it (the " + count + " BOF)...");
    }
}

void Multiplexor_Output_Task::end_operation(OKR_MB_Handle mb) {
    static constexpr std::string_view op = "end_operation()";
    // An EOF that comes before the first BOF, or after the EOF that completed the set, throws.
    require(op, true);
    ++eofs_seen_;
    trace(
        LOG__VERBOSE, op,
        "This is the " + std::to_string(eofs_seen_) + ordinal_suffix(eofs_seen_) + " EOF block that I saw. ");
    const ObjSetDescr* set = current_description()->parent();
    // Widened to signed 64 bits so that the unsigned counter compares by value. With numObjects 3,
    // EOFs 1 and 2 return here and the 3rd goes on.
    if (static_cast<int64_t>(eofs_seen_) != set->numObjects()) return;  // dropped
    // A mismatch is only logged: the operation still ends and the EOF still passes.
    if (eofs_seen_ != bofs_seen_) {
        okr_trace_warning(__FILE__, __LINE__, log_context(), scope(op),
                          std::string_view("(eofs_seen_ == bofs_seen_) not satisfied."));
    }
    in_operation_ = false;
    send_downstream(mb);
}
